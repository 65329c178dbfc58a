#!/usr/bin/env bash
# Ctrl+C reaches a cached start's application as it reaches a plain
# program: the executable runs run_code in its own process, with no console
# handler of its own left, so SIGINT to that one process (which Wine turns
# into CTRL_C_EVENT) goes to the application's own handler, which chooses
# the status, or else to the system's default handler. On Windows the
# default ends the process with 0xC000013A; Wine 8's default ends it with
# 0, so under Wine the test takes 0 from the default (never the probe's
# own 7, which it would return had it not been stopped). Either way the
# cache stays whole and the next start uses it as it is, and no process of
# the run is left. First and second starts both: a first start hands its
# process to the application once its fill is installed.
#   one_process_interrupt_test.sh WINE_RUN STATUS_LAUNCHER CACHED_PROBE_APP
# Every run goes through status_launcher, for the full status and a
# temporary directory of the run's own (the template is {TEMP}\cache).
set -u
source "$(dirname "${BASH_SOURCE[0]}")/../support/launched_runs.sh"
APP="$3"
source "$(dirname "${BASH_SOURCE[0]}")/../support/signal_delivery.sh"

# launch TAG OUT [VAR=VALUE...]: the copy TAG.exe through the launcher, in
# the background, with TEMP_DIR as its temporary directory. The run's own
# command line begins with "TAG arg"; a child's would begin with the path.
launch() {
  local tag="$1" out="$2"
  shift 2
  env "$@" "$WINE_RUN" "$LAUNCHER" --temp "$WORK_WINDOWS\\$tag.temp" "$WORK_WINDOWS\\$tag.exe" "$tag arg" \
    >"$out" 2>&1 </dev/null &
  LAUNCHER_PID=$!
  launcher_pids+=("$LAUNCHER_PID")
}

# wait_launcher SECONDS: true once the launcher has ended.
wait_launcher() {
  for _ in $(seq 1 $(($1 * 20))); do
    kill -0 "$LAUNCHER_PID" 2>/dev/null || { wait "$LAUNCHER_PID" 2>/dev/null; return 0; }
    sleep 0.05
  done
  return 1
}

status_of() { sed -n 's/^status=//p' "$1" | tr -d '\r'; }
record_time() { stat -c %Y.%N "$1/.onefile-complete" 2>/dev/null; }
# The cache directory (beside it only its lock file, which stays).
the_cache() { find "$TEMP_DIR/cache" -mindepth 1 -maxdepth 1 -type d 2>/dev/null; }
beside_the_cache() { find "$TEMP_DIR/cache" -mindepth 1 -maxdepth 1 ! -type d ! -name '*.lock' 2>/dev/null; }

# interrupted_run START HANDLER: one case, run once more if Wine hung in
# its own delivery of the signal (signal_delivery.sh). Sets WINE_HANG.
interrupted_run() {
  local start="$1" handler="$2" name="$1/$2" pid app_pids child_pids status cache before
  TAG="one-process-$$-$RANDOM"
  TEMP_DIR="$WORK/$TAG.temp"
  mkdir -p "$TEMP_DIR"
  cp "$APP" "$WORK/$TAG.exe"
  before=""
  if [ "$start" = second ]; then
    launch "$TAG" "$WORK/$TAG.fill.out"
    wait_launcher 60 || { fail "$name: the first start did not end"; return; }
    [ "$(status_of "$WORK/$TAG.fill.out")" = 0x00000000 ] || fail "$name: the first start failed: $(cat "$WORK/$TAG.fill.out")"
    before="$(record_time "$(the_cache)")"
  fi
  local action=sleep:60000
  [ "$handler" = own ] && action=ctrl-handler:42,sleep:60000
  OUT="$WORK/$TAG.out"
  launch "$TAG" "$OUT" ONEFILE_PROBE_ACTION="$action" ONEFILE_PROBE_EXIT=7
  # The application runs once its report is out (and its handler is set).
  local ready='^pid='
  [ "$handler" = own ] && ready='^ctrl-handler=set'
  for _ in $(seq 1 1200); do grep -q "$ready" "$OUT" 2>/dev/null && break; sleep 0.05; done
  grep -q "$ready" "$OUT" || { fail "$name: the application did not start: $(cat "$OUT")"; return; }
  app_pids="$(live_processes "^$TAG arg")"
  child_pids="$(live_processes "^[^ ]*$TAG\\.exe")"
  [ "$(echo "$app_pids" | grep -c .)" = 1 ] || fail "$name: $(echo "$app_pids" | grep -c .) processes of the run, not one"
  [ -z "$child_pids" ] || fail "$name: a child runs beside it"
  pid="$(echo "$app_pids" | head -n1)"
  kill -INT "$pid"
  WINE_HANG=""
  if ! wait_launcher 30; then
    wine_signal_hang "$pid" && WINE_HANG=1 || fail "$name: the interrupted run did not end"
    for p in $(live_processes "$TAG"); do kill -9 "$p" 2>/dev/null; done
    kill -9 "$LAUNCHER_PID" 2>/dev/null
    wait "$LAUNCHER_PID" 2>/dev/null
    return
  fi
  status="$(status_of "$OUT")"
  if [ "$handler" = own ]; then
    [ "$status" = 0x0000002A ] || fail "$name: status $status, not the handler's 0x0000002A"
    grep -q '^ctrl=0' "$OUT" || fail "$name: the application's handler saw no CTRL_C_EVENT"
  else
    case "$status" in
      0xC000013A) ;;
      0x00000000) echo "note: $name: status 0 from Wine 8's default handler (0xC000013A on Windows)" ;;
      *) fail "$name: status $status, not the default handler's" ;;
    esac
  fi
  sleep 0.2
  live_processes "$TAG" >/dev/null && fail "$name: a process of the run is still there"
  cache="$(the_cache)"
  [ "$(echo "$cache" | grep -c .)" = 1 ] || fail "$name: $(echo "$cache" | grep -c .) directories below the cache's folder"
  [ -z "$(beside_the_cache)" ] || fail "$name: left $(beside_the_cache)"
  [ -f "$cache/.onefile-complete" ] || fail "$name: the cache lost its record"
  [ -z "$before" ] || [ "$(record_time "$cache")" = "$before" ] || fail "$name: the second start filled again"
  before="$(record_time "$cache")"
  launch "$TAG" "$WORK/$TAG.next.out"
  wait_launcher 60 || fail "$name: the next start did not end"
  [ "$(status_of "$WORK/$TAG.next.out")" = 0x00000000 ] || fail "$name: the next start failed: $(cat "$WORK/$TAG.next.out")"
  [ "$(record_time "$cache")" = "$before" ] || fail "$name: the next start filled the cache again"
}

for start in first second; do
  for handler in default own; do
    for attempt in 1 2; do
      interrupted_run "$start" "$handler"
      [ -z "$WINE_HANG" ] && break
      echo "note: $start/$handler: Wine hung delivering the signal; run again"
      [ "$attempt" = 2 ] && fail "$start/$handler: Wine hung twice in a row"
    done
  done
done

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "one-process interrupt: all cases passed"
