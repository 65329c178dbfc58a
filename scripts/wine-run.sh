#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's prefix and quiet
# defaults; used as CMake's cross-compiling emulator.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-${ONEFILE_WINEPREFIX:-$ROOT/build/wine-prefix}}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
