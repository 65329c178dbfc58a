#!/usr/bin/env bash
# Windowed executables, looked at as a person would: their windows on an X
# server of the test's own, found with xdotool and read back; a screenshot
# of each case stays in SHOTS for a person to look at. Every run goes
# through status_launcher, for its full status.
#   windowed_window_test.sh WINE_RUN STATUS_LAUNCHER BIN_DIR SPLASH_BMP SHOTS EXAMPLE
# BIN_DIR holds the test executables and window_texts; SPLASH_BMP is the
# image windowed_splash_app was built with; EXAMPLE is examples/windowed's
# executable. Skipped (77) only when no X server can be started.
set -u
WINE_RUN="$1"
LAUNCHER="$2"
BIN="$3"
SPLASH="$4"
SHOTS="$5"
EXAMPLE="$6"
WORK="$(mktemp -d)"
failures=0
pids=()
source "$(dirname "${BASH_SOURCE[0]}")/../support/x_server.sh"

end_own_processes() {
  # Only what the test started, by id, then its X server.
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  for tag in "${tags[@]}"; do
    for pid in $(pgrep -r R,S,D,T -f "$tag"); do kill -9 "$pid" 2>/dev/null; done
  done
  stop_x_server
  rm -rf "$WORK"
}
tags=()
trap end_own_processes EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
windows_path() { "$WINE_RUN" winepath.exe -w "$1" 2>/dev/null | tr -d '\r'; }
mkdir -p "$SHOTS"
WORK_WINDOWS="$(windows_path "$WORK")"
LAUNCHER_WINDOWS="$(windows_path "$LAUNCHER")"

# start_case NAME APP ARGUMENTS [LAUNCHER OPTION...]: starts a copy of APP
# named NAME-<tag>.exe (the title of its boxes, and of its progress window
# without .exe) through the launcher, with a temporary directory of its
# own; on an X desktop unless the launcher option --invisible-station is
# given. Sets TAG, TEMP_DIR, OUT, ERR and CASE_PID. With SAME_TAG set, the
# copy and the temporary directory of the case before are used again.
start_case() {
  local name="$1" app="$2" arguments="$3"
  shift 3
  if [ -z "${SAME_TAG:-}" ]; then
    TAG="$name-$$-$RANDOM"
    tags+=("$TAG")
    cp "$app" "$WORK/$TAG.exe"
  fi
  TEMP_DIR="$WORK/$TAG.temp"
  OUT="$WORK/$TAG.out"
  ERR="$WORK/$TAG.err"
  mkdir -p "$TEMP_DIR"
  local command=("$LAUNCHER_WINDOWS" --temp "$WORK_WINDOWS\\$TAG.temp" "$@" "$WORK_WINDOWS\\$TAG.exe"
                 "$TAG.exe $arguments")
  if [ "${1:-}" = --invisible-station ]; then
    "$WINE_RUN" "${command[@]}" >"$OUT" 2>"$ERR" </dev/null &
  else
    on_x_desktop "$TAG" "${command[@]}" >"$OUT" 2>"$ERR" </dev/null &
  fi
  CASE_PID=$!
  pids+=("$CASE_PID")
}

# finish_case NAME [KEPT]: waits for the run (60 s at most: a run that
# hangs is a failure, not a wait for good), then checks that nothing but
# KEPT (a cached run's cache) stayed in its temporary directory. Sets STATUS.
finish_case() {
  local name="$1" kept="${2:-}"
  for _ in $(seq 1 1200); do kill -0 "$CASE_PID" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$CASE_PID" 2>/dev/null; then
    fail "$name: the run did not end"
    for pid in $(pgrep -r R,S,D,T -f "$TAG"); do kill -9 "$pid" 2>/dev/null; done
  fi
  wait "$CASE_PID" 2>/dev/null
  STATUS="$(sed -n 's/^status=//p' "$OUT" | tr -d '\r')"
  local left
  left="$(ls -A "$TEMP_DIR" | grep -vx "$kept" | tr '\n' ' ')"
  [ -n "$left" ] && fail "$name: left $left"
}

# The damaged executable's error where no one can see it: a program on a
# window station that is not the interactive one gets no box (it would
# wait for a click for good) and ends with the console's status; the line
# goes to standard error. Needs no display.
start_case invisible "$BIN/windowed_damaged_app.exe" "" --invisible-station
finish_case invisible
[ "$STATUS" = 0x00000002 ] || fail "invisible: status '$STATUS', not 0x00000002"
tr -d '\r' <"$ERR" | grep -qx "Error, couldn't decode attached data." \
  || fail "invisible: standard error holds '$(cat "$ERR")', not the decode message"

if ! start_x_server; then
  echo "SKIP: the window cases need an X server, and none could be started: $X_SERVER_PROBLEM"
  [ "$failures" -eq 0 ] || exit 1
  exit 77
fi
echo "X server on display $DISPLAY"

# A damaged windowed executable: a box titled with the executable's name
# holds the decode message; the run waits for it, then ends with 2. Once
# with standard error a file, which gets the line too, once with none.
for redirect in file none; do
  name="damaged-$redirect"
  start_case "$name" "$BIN/windowed_damaged_app.exe" ""
  if [ "$redirect" = none ]; then
    # Without standard error: the launcher's own goes to the file, so the
    # program is started with the handle closed.
    kill -9 "$CASE_PID" 2>/dev/null
    wait "$CASE_PID" 2>/dev/null
    for pid in $(pgrep -r R,S,D,T -f "$TAG"); do kill -9 "$pid" 2>/dev/null; done
    rm -rf "$TEMP_DIR"/*
    on_x_desktop "$TAG" "$LAUNCHER_WINDOWS" --temp "$WORK_WINDOWS\\$TAG.temp" "$WORK_WINDOWS\\$TAG.exe" "$TAG.exe" \
      >"$OUT" 2>&- </dev/null &
    CASE_PID=$!
    pids+=("$CASE_PID")
  fi
  if box="$(wait_for_window "$TAG.exe")"; then
    screenshot "$SHOTS/$name.png"
    texts="$("$WINE_RUN" "$BIN/window_texts.exe" "$TAG" "$TAG.exe" 2>&1 | tr -d '\r')"
    grep -qx "child=Static:Error, couldn't decode attached data." <<<"$texts" \
      || fail "$name: the box shows '$texts', not the decode message"
    # Still waiting for the click: the run is not over.
    grep -q '^status=' "$OUT" && fail "$name: the run ended while its box was up"
    xdotool windowfocus --sync "$box" 2>/dev/null
    xdotool key Return
  else
    fail "$name: no box titled $TAG.exe"
    screenshot "$SHOTS/$name.png"
  fi
  finish_case "$name"
  [ "$STATUS" = 0x00000002 ] || fail "$name: status '$STATUS', not 0x00000002"
  if [ "$redirect" = file ]; then
    tr -d '\r' <"$ERR" | grep -qx "Error, couldn't decode attached data." \
      || fail "$name: standard error holds '$(cat "$ERR")', not the decode message"
  fi
done

# bar_row SHOT X Y WIDTH HEIGHT: the colours of the bar's middle row in the
# screenshot, one a line; the bar lies along the bottom of the progress
# window's client area, the done part from its left end.
bar_row() {
  local shot="$1" x="$2" y="$3" width="$4" height="$5" row_y
  row_y=$((y + height - 1 - 16 - 7))
  convert "$shot" -crop "$((width - 34))x1+$((x + 17))+$row_y" +repage -depth 8 txt:- 2>/dev/null \
    | sed -n 's/.*\(#[0-9A-F]\{6\}\).*/\1/p'
}
# bar_fills ROW_FILE...: the done part of each row, in pixels. The done
# colour is the left end's of a row that holds two colours (one partly
# done); a row of one colour is empty or complete, which that tells.
bar_fills() {
  local row done=""
  for row in "$@"; do
    if [ "$(sort -u "$row" | wc -l)" -eq 2 ]; then
      done="$(head -n1 "$row")"
      break
    fi
  done
  [ -n "$done" ] || return 1
  for row in "$@"; do grep -c "^$done\$" "$row"; done
}

# watch_start NAME: follows a start until the application's window is up,
# with a screenshot whenever the progress window is there. Sets
# PROGRESS_SEEN, APP_WINDOW and FILLS (the bar's fill in each screenshot,
# in order; empty when no screenshot showed the bar partly done).
watch_start() {
  local name="$1" shots=0 progress shot rows=()
  FILLS=()
  APP_WINDOW=""
  PROGRESS_SEEN=""
  for _ in $(seq 1 2400); do
    progress="$(find_window "$TAG")"
    APP_WINDOW="$(find_window "onefile windowed example")"
    [ -n "$APP_WINDOW" ] && break
    if [ -n "$progress" ]; then
      PROGRESS_SEEN=yes
      shots=$((shots + 1))
      shot="$WORK/$name-$shots.png"
      screenshot "$shot"
      # The window may have closed between the calls.
      if window_geometry "$progress" && [ -n "$(find_window "$TAG")" ]; then
        bar_row "$shot" "$X" "$Y" "$WIDTH" "$HEIGHT" >"$shot.row"
        rows+=("$shot.row")
      fi
      [ "$shots" -eq 1 ] && cp "$shot" "$SHOTS/$name-progress.png"
    fi
    sleep 0.05
  done
  [ "${#rows[@]}" -gt 0 ] && mapfile -t FILLS < <(bar_fills "${rows[@]}")
}

# The example: its window shows, it has no console, its status reaches the
# caller; a start this small shows no progress window. Started as a
# minimized shortcut starts it, the application's process gets that show
# state, and the busy cursor (which the executable's own process would
# otherwise hold without ever showing a window).
start_case example "$EXAMPLE" "--self-test --close-after 3000 --status 7" --minimized
watch_start example
[ -n "$APP_WINDOW" ] || fail "example: no window"
[ -z "$PROGRESS_SEEN" ] || fail "example: a progress window for a start this small"
screenshot "$SHOTS/example.png"
finish_case example
[ "$STATUS" = 0x00000007 ] || fail "example: status '$STATUS', not the application's 0x00000007"
for line in "console window: none" "show state: 7" "busy cursor: on"; do
  tr -d '\r' <"$OUT" | grep -qx "$line" || fail "example: no line '$line' in its report: $(tr '\n' ' ' <"$OUT")"
done

# A large application (200 MB in 4,000 files): the progress window comes
# while the unpacking goes on (before the application's window, which
# comes once every file is written), its bar moves, and it is gone once
# the application's window is up.
start_case large "$BIN/windowed_large_app.exe" "--self-test --close-after 10000"
watch_start large
progress_seen="$PROGRESS_SEEN"
app_window="$APP_WINDOW"
fills=("${FILLS[@]}")
[ -n "$progress_seen" ] || fail "large: no progress window before the application's window"
echo "large: bar fill in pixels, screenshot by screenshot: ${fills[*]:-none}"
# The bar only grows, and it grew while the window was watched.
if [ "${#fills[@]}" -ge 2 ]; then
  for ((i = 1; i < ${#fills[@]}; i++)); do
    [ "${fills[i]}" -ge "${fills[i - 1]}" ] || fail "large: the bar shrank (${fills[*]})"
  done
  [ "${fills[-1]}" -gt "${fills[0]}" ] || fail "large: the bar did not move (${fills[*]})"
else
  fail "large: fewer than two screenshots of the progress window with the bar partly done"
fi
if [ -n "$app_window" ]; then
  gone=""
  for _ in $(seq 1 400); do
    [ -z "$(find_window "$TAG")" ] && { gone=yes; break; }
    sleep 0.05
  done
  screenshot "$SHOTS/large-application.png"
  [ -n "$gone" ] || fail "large: the progress window stayed after the application's window came"
  [ -n "$(find_window "onefile windowed example")" ] \
    || fail "large: the application's window went before the progress window"
else
  fail "large: the application's window never came"
fi
finish_case large
[ "$STATUS" = 0x00000000 ] || fail "large: status '$STATUS', not 0x00000000"

# Cached: the first start fills the cache, which takes as long and shows
# the window; the second runs from the cache, unpacks nothing and never
# shows it.
start_case cached-first "$BIN/windowed_cached_app.exe" "--self-test --close-after 500"
watch_start cached-first
[ -n "$PROGRESS_SEEN" ] || fail "cached-first: no progress window while the cache was filled"
finish_case cached-first cache
[ "$STATUS" = 0x00000000 ] || fail "cached-first: status '$STATUS', not 0x00000000"
SAME_TAG=yes start_case cached-second "" "--self-test --close-after 500"
watch_start cached-second
[ -z "$PROGRESS_SEEN" ] || fail "cached-second: a progress window, with nothing to unpack"
[ -n "$APP_WINDOW" ] || fail "cached-second: the application's window never came"
finish_case cached-second cache
[ "$STATUS" = 0x00000000 ] || fail "cached-second: status '$STATUS', not 0x00000000"

# The same with a splash image: the progress window shows the image (all
# of it but the bar along its lower edge).
start_case splash "$BIN/windowed_splash_app.exe" "--self-test --close-after 1000"
if progress="$(wait_for_window "$TAG" 2400)"; then
  sleep 0.2
  screenshot "$WORK/splash.png"
  cp "$WORK/splash.png" "$SHOTS/splash.png"
  window_geometry "$progress" || fail "splash: no geometry of the window"
  image_width="$(identify -format %w "$SPLASH")"
  image_height="$(identify -format %h "$SPLASH")"
  [ "$WIDTH" = "$image_width" ] && [ "$HEIGHT" = "$image_height" ] \
    || fail "splash: window of ${WIDTH}x${HEIGHT}, not the image's ${image_width}x${image_height}"
  region="${image_width}x$((image_height - 6))"
  convert "$WORK/splash.png" -crop "$region+$X+$Y" +repage "$WORK/splash-window.png"
  convert "$SPLASH" -crop "$region+0+0" +repage "$WORK/splash-image.png"
  differing="$(compare -metric AE -fuzz 2% "$WORK/splash-window.png" "$WORK/splash-image.png" null: 2>&1)"
  [ "$differing" = 0 ] || fail "splash: $differing pixels of the window differ from the image"
else
  fail "splash: no progress window"
fi
finish_case splash
[ "$STATUS" = 0x00000000 ] || fail "splash: status '$STATUS', not 0x00000000"

if [ "$failures" -ne 0 ]; then echo "$failures failure(s); screenshots in $SHOTS"; exit 1; fi
echo "windowed windows: all cases passed; screenshots in $SHOTS"
