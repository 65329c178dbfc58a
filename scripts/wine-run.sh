#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's prefix and quiet
# defaults; CMake's cross-compiling emulator for tests and build steps.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-${ONEFILE_WINEPREFIX:-$ROOT/build/wine-prefix}}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# The first use creates the prefix; parallel build steps must not each try.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 </dev/null
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
