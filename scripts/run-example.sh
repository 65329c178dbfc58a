#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the example onefile
# application hello.exe under Wine with a few arguments.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/wine-env.sh"
# Every Wine process of the run with a fixed layout (wine-env.sh).
wine_fixed_layout "$0" "$@"
"$ROOT/scripts/setup.sh"
wine_start
trap wine_stop EXIT
"$ROOT/scripts/build.sh"
EXE="${ONEFILE_BUILD_DIR:-$ROOT/build}/windows/bin/hello.exe"
echo "== $EXE \"first argument\" second 'with \"quotes\"'"
status=0
wine "$EXE" "first argument" second 'with "quotes"' || status=$?
echo "== hello.exe exited with status $status"
exit "$status"
