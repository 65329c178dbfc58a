#!/usr/bin/env bash
# Log-off and shut-down while a run is in progress. Under Wine with the null
# graphics driver, `wineboot --end-session` sends WM_QUERYENDSESSION and
# WM_ENDSESSION to the top-level windows of every process, as Windows does
# at the end of a session, and ends each process once it has answered
# WM_ENDSESSION (with status 0); console programs get no console event.
# Every run goes through status_launcher, which gives it a temporary
# directory of its own and reports its full 32-bit status.
#   end_session_test.sh WINE_RUN STATUS_LAUNCHER PROBE_APP LARGE_APP WINDOWED_PROBE_APP
# The end of the session reaches every onefile parent of the Wine session,
# so this test runs alone.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/../support/launched_runs.sh"
PROBE_APP="$3"
LARGE_APP="$4"
WINDOWED_PROBE_APP="$5"

# The end of the session also ends Wine's desktop process. The next window
# would start it again from a test's program, keeping that program's output
# pipes open for as long as it runs; so it is started here, with none. The
# process that keeps it for the tests (support/desktop_keeper.cpp) has no
# window the end of the session asks, and keeps it from here on.
restart_desktop() {
  "$WINE_RUN" rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1
}

# run_case NAME APP WAIT_FOR [VAR=VALUE...]: starts a copy of APP through the
# launcher, waits until WAIT_FOR ("child": the child reports and the parent
# has its window, which a busy machine may make later; "directory": the
# target directory exists), ends the session and waits for the run.
# Sets STATUS, ELAPSED (ms from the end of the session to the run's end)
# and OUT.
run_case() {
  local name="$1" app="$2" wait_for="$3"
  shift 3
  local tag="$name-$$-$RANDOM"
  local temp="$WORK/$tag.temp"
  OUT="$WORK/$tag.out"
  mkdir -p "$temp"
  cp "$app" "$WORK/$tag.exe"
  env "$@" "$WINE_RUN" "$LAUNCHER" --temp "$WORK_WINDOWS\\$tag.temp" --window "$WORK_WINDOWS\\$tag.exe" "$tag arg" \
    >"$OUT" 2>&1 </dev/null &
  local launcher=$!
  launcher_pids+=("$launcher")
  for _ in $(seq 1 3000); do
    # The child runs, and the parent's window is there for the end of the
    # session to reach.
    if [ "$wait_for" = child ]; then grep -q '^pid=' "$OUT" && grep -q '^window=' "$OUT" && break
    else [ -n "$(ls -A "$temp")" ] && break
    fi
    sleep 0.01
  done
  local start
  start=$(date +%s%N)
  timeout 60 "$WINE_RUN" wineboot.exe --end-session </dev/null >/dev/null 2>&1
  # Only a hang takes 30 s: the run ends by itself within about 4.5 s of an
  # idle machine's time.
  for _ in $(seq 1 600); do kill -0 "$launcher" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$launcher" 2>/dev/null; then
    fail "$name: the run went on after the end of the session"
    for pid in $(live_processes "$tag"); do kill -9 "$pid" 2>/dev/null; done
  fi
  wait "$launcher" 2>/dev/null
  restart_desktop
  STATUS="$(sed -n 's/^status=//p' "$OUT" | tr -d '\r')"
  # The launcher's last line marks the end of the run.
  ELAPSED=$((($(date -r "$OUT" +%s%N) - start) / 1000000))
  [ -n "$(ls -A "$temp")" ] && fail "$name: left $(ls -A "$temp" | tr '\n' ' ')"
  sleep 0.2
  if live_processes "$tag" >/dev/null; then
    fail "$name: a process is still running"
    for pid in $(live_processes "$tag"); do kill -9 "$pid" 2>/dev/null; done
  fi
  echo "$name: status $STATUS, ended ${ELAPSED} ms after the end of the session began"
}

restart_desktop

# The child, a console program, gets nothing from the end of the session
# under Wine: it is terminated after the 2 s a closing gives it, and the
# directory goes (the run's own end, not the fallback at 4.5 s, which
# leaves it; see bootstrap/cleanup.h).
for i in 1 2; do
  run_case "running#$i" "$PROBE_APP" child ONEFILE_PROBE_ACTION=sleep:60000 ONEFILE_PROBE_EXIT=7
  [ "$STATUS" = 0xC000013A ] || fail "running#$i: status '$STATUS', not 0xC000013A"
  [ "$ELAPSED" -ge 1800 ] || fail "running#$i: ended after ${ELAPSED} ms, before the 2 s grace"
done

# A windowed run ends the same way: its parent has the same hidden window
# (a windowed program has no console, so nothing else would tell it), and
# its child, a windowed process whose application has no window, is
# terminated after the 2 s.
run_case "windowed" "$WINDOWED_PROBE_APP" child ONEFILE_PROBE_ACTION=sleep:60000 ONEFILE_PROBE_EXIT=7
[ "$STATUS" = 0xC000013A ] || fail "windowed: status '$STATUS', not 0xC000013A"

# A child that ends by itself within the grace keeps its own status.
run_case "ending" "$PROBE_APP" child ONEFILE_PROBE_ACTION=sleep:800 ONEFILE_PROBE_EXIT=7
[ "$STATUS" = 0x00000007 ] || fail "ending: status '$STATUS', not the child's own 7"

# Once the target directory exists the payload is being written: the
# application never starts (or, should the end come after all its files,
# it ends by itself at once and keeps its status).
run_case "unpacking" "$LARGE_APP" directory ONEFILE_PROBE_EXIT=7
if grep -q '^pid=' "$OUT"; then
  [ "$STATUS" = 0x00000007 ] || fail "unpacking: status '$STATUS' after the child had run, not its own 7"
else
  [ "$STATUS" = 0xC000013A ] || fail "unpacking: status '$STATUS', not 0xC000013A"
fi

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "end of session: all cases passed"
