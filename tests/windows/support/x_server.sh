# Sourced by the tests that look at real windows. Wine draws them on an X
# server with its X11 driver: the test starts an X server of its own
# (Xvfb), on a display number the server picks among the free ones
# (-displayfd), and stops it at the end. The test prefix's graphics driver
# is the null driver (see scripts/wine-env.sh); a desktop started with
# `explorer /desktop=NAME,SIZE,x11` uses the X11 driver whatever the prefix
# says, and so do the programs started on it, while every other program of
# the Wine session goes on without windows. Such a desktop ends when its
# last program has.
#
# Needs WORK (a directory of the test's own) and WINE_RUN.

X_SCREEN_SIZE=1024x768

# Sets DISPLAY and X_SERVER_PID; returns 1, with X_SERVER_PROBLEM saying
# why, when no X server can be started.
start_x_server() {
  if ! command -v Xvfb >/dev/null; then
    X_SERVER_PROBLEM="Xvfb is not installed (scripts/setup.sh installs it)"
    return 1
  fi
  local display_file="$WORK/x-display"
  : >"$display_file"
  Xvfb -displayfd 9 -screen 0 "${X_SCREEN_SIZE}x24" -nolisten tcp -noreset \
    9>"$display_file" >"$WORK/xvfb.log" 2>&1 </dev/null &
  X_SERVER_PID=$!
  # The server writes the display number once it accepts clients.
  for _ in $(seq 1 600); do
    [ -s "$display_file" ] && break
    kill -0 "$X_SERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -s "$display_file" ]; then
    X_SERVER_PROBLEM="Xvfb did not start: $(tr '\n' ' ' <"$WORK/xvfb.log")"
    kill "$X_SERVER_PID" 2>/dev/null
    wait "$X_SERVER_PID" 2>/dev/null
    X_SERVER_PID=""
    return 1
  fi
  export DISPLAY=":$(head -n1 "$display_file")"
}

stop_x_server() {
  [ -n "${X_SERVER_PID:-}" ] || return 0
  kill "$X_SERVER_PID" 2>/dev/null
  wait "$X_SERVER_PID" 2>/dev/null
  X_SERVER_PID=""
}

# on_x_desktop NAME PROGRAM [ARGUMENT...]: runs a Windows program on a new
# Wine desktop of that name, drawn by the X11 driver on the whole screen.
on_x_desktop() {
  local name="$1"
  shift
  "$WINE_RUN" explorer.exe "/desktop=$name,$X_SCREEN_SIZE,x11" "$@"
}

# The X id of the first window whose title is exactly TITLE, or nothing.
find_window() { xdotool search --name "^$1\$" 2>/dev/null | head -n1; }

# wait_for_window TITLE [TRIES]: polls every 50 ms; the id, or status 1.
wait_for_window() {
  local id
  for _ in $(seq 1 "${2:-1200}"); do
    id="$(find_window "$1")"
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# window_geometry ID: sets X, Y (on the screen), WIDTH and HEIGHT. From
# xwininfo: xdotool getwindowgeometry adds a window's offset twice when no
# window manager runs (Wine's windows are children of its desktop window).
window_geometry() {
  local info
  info="$(xwininfo -id "$1" 2>/dev/null)"
  X="$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$info")"
  Y="$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$info")"
  WIDTH="$(sed -n 's/^ *Width: *//p' <<<"$info")"
  HEIGHT="$(sed -n 's/^ *Height: *//p' <<<"$info")"
  [ -n "$X" ] && [ -n "$WIDTH" ]
}

# screenshot FILE: the whole screen, for a person to look at and for pixel
# checks.
screenshot() { import -window root "$1" 2>/dev/null; }
