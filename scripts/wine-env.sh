# Sourced by scripts: the project's Wine prefix and quiet defaults, and
# helpers that make the prefix and keep one wineserver warm for a whole run.
#
# The prefix is ONEFILE_WINEPREFIX if given, else the build tree's
# (<build>/wine-prefix). A WINEPREFIX of the caller's own is never used: the
# tests change the prefix's settings, and one rule for every script keeps the
# build steps, test discovery and the tests in the same prefix.
ROOT="${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
export WINEPREFIX="${ONEFILE_WINEPREFIX:-${ONEFILE_BUILD_DIR:-$ROOT/build}/wine-prefix}"
export ONEFILE_WINEPREFIX="$WINEPREFIX"
# The programs are 64-bit; a caller's WINEARCH=win32 would make a prefix
# that cannot run them.
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# Wine's loader sits at a fixed address (Debian ships it without the
# preloader that would reserve Wine's own areas first), and the kernel puts
# the C library's heap at a random place in the 1 GiB above it, which holds
# the address Wine needs for the shared user data (0x7ffe0000). So now and
# then a start fails before the program runs, with status 1 and "failed to
# map the shared user data: c0000018": 2 of about 9,000 starts on a busy
# machine. With address randomization off the heap starts right behind the
# loader. wine_fixed_layout SCRIPT ARGS... runs the script again that way,
# once, where the system allows it (a container's seccomp filter may not);
# everything it starts inherits the setting.
address_randomization_off() {
  local personality
  personality="$(cat /proc/self/personality 2>/dev/null)" || return 1
  (((16#$personality & 16#0040000) != 0))
}
wine_fixed_layout() {
  address_randomization_off && return 0
  setarch "$(uname -m)" -R true 2>/dev/null || return 0
  exec setarch "$(uname -m)" -R bash "$@"
}

# Makes the prefix unless it is ready; parallel build steps must not each
# try, so the first one holds a lock while the others wait. Ready means
# wineboot has finished with it: the registry files alone do not say so,
# since a running wineserver writes them out only when it exits. The prefix
# uses Wine's null graphics driver: there is no display here, and with it a
# console program can still make the hidden top-level window that
# `wineboot --end-session` sends the end of the session to.
wine_prefix_ready() {
  [ -f "$WINEPREFIX/.onefile-ready" ] && [ -f "$WINEPREFIX/.onefile-null-graphics" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.onefile-ready" ]; then
      # Without the lock's descriptor: Wine's background services, which
      # wineboot starts, would inherit it and hold the lock while they run.
      wineboot -i >/dev/null 2>&1 </dev/null 9>&- && touch "$WINEPREFIX/.onefile-ready"
    fi
    if [ ! -f "$WINEPREFIX/.onefile-null-graphics" ]; then
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 </dev/null 9>&- \
        && touch "$WINEPREFIX/.onefile-null-graphics"
    fi
  ) 9>"$WINEPREFIX.lock"
}

# A warm server keeps Wine's background services from holding CTest's
# output pipes open, which otherwise costs every test about 3 s.
wine_start() {
  wine_prefix_ready
  # The server that made the prefix (or ran a build step) stays for a few
  # seconds after its last program and keeps a second one from starting:
  # let it end. One that stays longer (another run's) is used as it is.
  if ! wineserver -p >/dev/null 2>&1; then
    timeout 30 wineserver -w >/dev/null 2>&1 || true
    wineserver -p >/dev/null 2>&1 || true
  fi
  wine cmd /c exit >/dev/null 2>&1 </dev/null || true
  # The first window of a Wine session starts Wine's desktop process, which
  # keeps the standard handles of the program that made the window. Every
  # onefile parent makes one (a hidden window for the end of the session),
  # and a test's output pipe kept so never ends: start the desktop here,
  # with none.
  wine rundll32.exe user32.dll,GetDesktopWindow >/dev/null 2>&1 </dev/null || true
}

wine_stop() {
  wineserver -k >/dev/null 2>&1 || true
}
