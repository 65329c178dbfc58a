#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the host tests
# natively and the Windows tests under Wine.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"
source "$ROOT/scripts/wine-env.sh"
wine_start
trap wine_stop EXIT
ctest --test-dir "${ONEFILE_BUILD_DIR:-$ROOT/build}" --parallel "$(nproc)" --output-on-failure "$@"
