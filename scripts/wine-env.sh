# Sourced by scripts: the project's Wine prefix and quiet defaults, and
# helpers that keep one wineserver warm for a whole run. A warm server keeps
# Wine's background services from holding CTest's output pipes open, which
# otherwise costs every test about 3 s.
ROOT="${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
export WINEPREFIX="${ONEFILE_WINEPREFIX:-${ONEFILE_BUILD_DIR:-$ROOT/build}/wine-prefix}"
export ONEFILE_WINEPREFIX="$WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

wine_start() {
  mkdir -p "$WINEPREFIX"
  wineserver -p >/dev/null 2>&1
  wine cmd /c exit >/dev/null 2>&1 </dev/null || true
}

wine_stop() {
  wineserver -k >/dev/null 2>&1 || true
}
