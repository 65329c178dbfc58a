#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's prefix and quiet
# defaults (scripts/wine-env.sh); CMake's cross-compiling emulator for tests
# and build steps.
#   wine-run.sh [--prefix=DIR] PROGRAM [ARGUMENT...]
# DIR is the prefix of the build that runs the program, which the toolchain
# file passes, so an outside project's build has a prefix of its own; an
# ONEFILE_WINEPREFIX in the environment wins, as for every script. An
# installed copy (beside the package's toolchain file) needs one of the two.
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ "${1:-}" == --prefix=* ]]; then
  : "${ONEFILE_WINEPREFIX:=${1#--prefix=}}"
  export ONEFILE_WINEPREFIX
  shift
fi
if [ -z "${ONEFILE_WINEPREFIX:-}" ] && [ ! -f "$HERE/setup.sh" ]; then
  echo "wine-run.sh: give --prefix=DIR or set ONEFILE_WINEPREFIX" >&2
  exit 2
fi
source "$HERE/wine-env.sh"
wine_prefix_ready
if ! address_randomization_off && setarch "$(uname -m)" -R true 2>/dev/null; then
  exec setarch "$(uname -m)" -R wine "$@"
fi
exec wine "$@"
