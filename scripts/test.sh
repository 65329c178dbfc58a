#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the host tests
# natively and the Windows tests under Wine.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/wine-env.sh"
# Every Wine process of the run with a fixed layout (wine-env.sh).
wine_fixed_layout "$0" "$@"
"$ROOT/scripts/setup.sh"
# The prefix is made and its server warm before anything runs a Windows
# program: the build's own steps, then CTest, which lists the tests of each
# Windows test program by running it.
wine_start
trap wine_stop EXIT
"$ROOT/scripts/build.sh"
ctest --test-dir "${ONEFILE_BUILD_DIR:-$ROOT/build}" --parallel "$(nproc)" --output-on-failure "$@"
