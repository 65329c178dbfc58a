#!/usr/bin/env bash
# Ctrl+C at every phase of a run. Under Wine, SIGINT to a program's Linux
# process runs its console control handler with CTRL_C_EVENT; the child,
# which Wine does not signal, either ends within the 5 s grace by itself or
# is terminated. Every run goes through status_launcher, which gives it a
# temporary directory of its own and reports its full 32-bit status.
#   console_interrupt_test.sh WINE_RUN STATUS_LAUNCHER PROBE_APP LARGE_APP
# A run must end (never hang), leave no directory and no process, and end
# with an honest status: 0xC000013A when the child was terminated or never
# started, the child's own status when it ended by itself.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/../support/launched_runs.sh"
PROBE_APP="$3"
LARGE_APP="$4"
source "$(dirname "${BASH_SOURCE[0]}")/../support/signal_delivery.sh"

# start_run NAME APP [VAR=VALUE...]: starts a copy of APP through the
# launcher in the background. Sets TAG (the parent's command line begins
# with it; the copy is named after it), OUT, TEMP_DIR and LAUNCHER_PID.
start_run() {
  local name="$1" app="$2"
  shift 2
  TAG="$name-$$-$RANDOM"
  TEMP_DIR="$WORK/$TAG.temp"
  OUT="$WORK/$TAG.out"
  mkdir -p "$TEMP_DIR"
  cp "$app" "$WORK/$TAG.exe"
  env "$@" "$WINE_RUN" "$LAUNCHER" --temp "$WORK_WINDOWS\\$TAG.temp" "$WORK_WINDOWS\\$TAG.exe" "$TAG arg" \
    >"$OUT" 2>&1 </dev/null &
  LAUNCHER_PID=$!
  launcher_pids+=("$LAUNCHER_PID")
}

# The Linux process of the run's parent (not the child, whose command line
# begins with the module path), once it exists; empty after 10 s.
parent_pid() {
  local pid=""
  for _ in $(seq 1 2000); do
    pid="$(live_processes "^$TAG arg" | head -n1)"
    [ -n "$pid" ] && break
    sleep 0.005
  done
  echo "$pid"
}

# finish_run NAME SECONDS: waits for the launcher; sets STATUS ("0x...")
# and checks the run ended and left no directory and no process behind.
# Sets WINE_HANG instead when the run hung in Wine's delivery of the signal
# (wine_signal_hang, signal_delivery.sh); the caller may rerun such a case
# once, and says so.
finish_run() {
  local name="$1" seconds="$2"
  STATUS=""
  WINE_HANG=""
  for _ in $(seq 1 $((seconds * 20))); do
    kill -0 "$LAUNCHER_PID" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$LAUNCHER_PID" 2>/dev/null; then
    local pid threads
    pid="$(live_processes "^$TAG arg" | head -n1)"
    threads="$(ls "/proc/$pid/task" 2>/dev/null | wc -l)"
    if [ -n "$pid" ] && wine_signal_hang "$pid"; then
      WINE_HANG=1
    else
      fail "$name: the run did not end within ${seconds} s (hung, $threads threads)"
    fi
    for pid in $(live_processes "$TAG"); do kill -9 "$pid" 2>/dev/null; done
    kill -9 "$LAUNCHER_PID" 2>/dev/null
    wait "$LAUNCHER_PID" 2>/dev/null
    rm -rf "$TEMP_DIR"/*
    return
  fi
  wait "$LAUNCHER_PID" 2>/dev/null
  STATUS="$(sed -n 's/^status=//p' "$OUT" | tr -d '\r')"
  [ -n "$(ls -A "$TEMP_DIR")" ] && fail "$name: left $(ls -A "$TEMP_DIR" | tr '\n' ' ')"
  sleep 0.2
  if live_processes "$TAG" >/dev/null; then
    fail "$name: a process is still running"
    for pid in $(live_processes "$TAG"); do kill -9 "$pid" 2>/dev/null; done
  fi
}

child_started() { grep -q '^pid=' "$OUT"; }

# interrupted_run NAME SUFFIX SEND: a run of LARGE_APP (the child returns 7
# at once) whose parent SEND interrupts, given its pid; finished as
# finish_run does. A run Wine hung in its delivery of the signal is run
# once more, and says so.
wine_hangs=0
interrupted_run() {
  local name="$1" suffix="$2" send="$3" attempt pid
  for attempt in 1 2; do
    start_run "$name" "$LARGE_APP" ONEFILE_PROBE_EXIT=7
    pid="$(parent_pid)"
    [ -n "$pid" ] && "$send" "$pid"
    finish_run "$name$suffix" 20
    [ -z "$WINE_HANG" ] && return
    wine_hangs=$((wine_hangs + 1))
    echo "note: $name$suffix: Wine hung delivering the signal, before any handler of the run's; run again"
    [ "$attempt" = 2 ] && fail "$name$suffix: Wine hung twice in a row"
  done
}

# 1. SIGINT in the first moments of a run, spread over its start, the
#    unpacking and the child's start. The child returns 7 at once. The
#    handler is registered while the process loads, so no run ends through
#    the system's default handler (Wine 8's would give status 0).
stopped_before_child=0
after_child=0
# 0 to 550 ms after the process exists.
interrupt_after_delay() { sleep "$(printf '0.%03d' $((i % 12 * 50)))"; kill -INT "$1" 2>/dev/null; }
for i in $(seq 0 23); do
  interrupted_run start "#$i" interrupt_after_delay
  [ -n "$WINE_HANG" ] && continue
  if child_started; then
    [ "$STATUS" = 0x00000007 ] || fail "start#$i: status $STATUS after the child had run, not its own 7"
    after_child=$((after_child + 1))
  elif [ "$STATUS" = 0xC000013A ]; then
    stopped_before_child=$((stopped_before_child + 1))
  else
    fail "start#$i: status '$STATUS' for a run stopped before its child"
  fi
done
echo "start: $stopped_before_child stopped before the child (0xC000013A)," \
  "$after_child after the child had run (7), $wine_hangs rerun after Wine hung"

# 2. SIGINT once the target directory exists: unpacking is under way.
during_unpacking=0
interrupt_once_unpacking() {
  for _ in $(seq 1 2000); do [ -n "$(ls -A "$TEMP_DIR")" ] && break; sleep 0.002; done
  kill -INT "$1"
}
for i in $(seq 1 5); do
  interrupted_run unpacking "#$i" interrupt_once_unpacking
  [ -n "$WINE_HANG" ] && continue
  if child_started; then
    [ "$STATUS" = 0x00000007 ] || fail "unpacking#$i: status $STATUS after the child had run, not its own 7"
  else
    [ "$STATUS" = 0xC000013A ] || fail "unpacking#$i: status $STATUS, not 0xC000013A"
    during_unpacking=$((during_unpacking + 1))
  fi
done
echo "unpacking: $during_unpacking of 5 interrupted before the child started; $wine_hangs rerun in all after Wine hung"
[ "$during_unpacking" -gt 0 ] || fail "unpacking: no run was interrupted before its child started"

# 3 and 4, side by side: SIGINT while the child runs. One that ends 2.5 s
# after its start keeps its own status; one that would run for a minute is
# terminated after the grace.
# start_child_run KIND KEY: starts such a run and records it under KEY.
declare -A case_tag case_out case_temp case_launcher case_start case_marker
start_child_run() {
  local kind="$1" key="$2" sleep_ms=2500
  [ "$kind" = long ] && sleep_ms=60000
  start_run "$kind" "$PROBE_APP" ONEFILE_PROBE_EXIT=7 ONEFILE_PROBE_ACTION="sleep:$sleep_ms" \
    ONEFILE_PROBE_MARKER="$WORK_WINDOWS\\$key.marker"
  case_tag[$key]="$TAG" case_out[$key]="$OUT" case_temp[$key]="$TEMP_DIR" case_launcher[$key]="$LAUNCHER_PID"
  case_marker[$key]="$WORK/$key.marker"
}
# interrupt_child_run KEY: SIGINT to the run's parent once its child runs.
interrupt_child_run() {
  local key="$1" pid
  TAG="${case_tag[$key]}" OUT="${case_out[$key]}"
  pid="$(parent_pid)"
  for _ in $(seq 1 300); do child_started && break; sleep 0.05; done
  child_started || fail "$key: the child never started"
  kill -INT "$pid"
  case_start[$key]=$(date +%s%N)
}
# check_child_run KEY: finishes the run and checks its end; sets WINE_HANG
# instead when Wine hung delivering the signal.
check_child_run() {
  local key="$1" elapsed
  TAG="${case_tag[$key]}" OUT="${case_out[$key]}" TEMP_DIR="${case_temp[$key]}" LAUNCHER_PID="${case_launcher[$key]}"
  finish_run "$key" 30
  [ -n "$WINE_HANG" ] && return
  # The launcher's last line marks the end of the run.
  elapsed=$((($(date -r "$OUT" +%s%N) - case_start[$key]) / 1000000))
  case "$key" in
  short*)
    [ "$STATUS" = 0x00000007 ] || fail "$key: status $STATUS, not the child's own 7"
    [ -e "${case_marker[$key]}" ] || fail "$key: the child was terminated although it ended within the grace"
    ;;
  long*)
    [ "$STATUS" = 0xC000013A ] || fail "$key: status $STATUS, not 0xC000013A"
    [ -e "${case_marker[$key]}" ] && fail "$key: the child ran to its end"
    [ "$elapsed" -ge 4500 ] || fail "$key: ended after ${elapsed} ms, before the grace was over"
    ;;
  esac
  echo "$key: status $STATUS, ended ${elapsed} ms after the interrupt"
}
for i in 1 2 3; do
  for kind in short long; do start_child_run "$kind" "$kind$i"; done
done
for key in "${!case_tag[@]}"; do interrupt_child_run "$key"; done
hung_keys=()
for key in "${!case_tag[@]}"; do
  check_child_run "$key"
  [ -n "$WINE_HANG" ] && hung_keys+=("$key")
done
# A run Wine hung in its delivery of the signal (a thread of the parent's
# inside the allocator when the signal came) is run once more, alone.
for key in "${hung_keys[@]}"; do
  echo "note: $key: Wine hung delivering the signal, before any handler of the run's; run again"
  start_child_run "${key%%[0-9]*}" "$key"
  interrupt_child_run "$key"
  check_child_run "$key"
  [ -n "$WINE_HANG" ] && fail "$key: Wine hung twice in a row"
done

# 5. SIGINT to the child alone while it waits for the parent's signal (the
#    parent still unpacking): the child ends as an interrupted program, and
#    the run with 0xC000013A, never with the 0 of the system's default
#    handler as if the application had run.
child_only=0
for i in 1 2 3; do
  start_run child-wait "$LARGE_APP" ONEFILE_PROBE_EXIT=7
  parent="$(parent_pid)"
  child=""
  for _ in $(seq 1 2000); do
    child="$(live_processes "$TAG" | grep -vx "$parent" | while read -r pid; do
      tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q "status_launcher" || echo "$pid"; done | head -n1)"
    [ -n "$child" ] && break
    sleep 0.002
  done
  if [ -z "$child" ] || child_started; then
    echo "child-wait#$i: the child had already run or never showed; not counted"
    finish_run "child-wait#$i" 20
    continue
  fi
  kill -INT "$child"
  finish_run "child-wait#$i" 20
  [ -n "$WINE_HANG" ] && { echo "note: child-wait#$i: Wine hung delivering the signal; not counted"; continue; }
  child_started && { echo "child-wait#$i: the application ran before the interrupt; not counted"; continue; }
  [ "$STATUS" = 0xC000013A ] || fail "child-wait#$i: status $STATUS for a child interrupted before the application ran"
  child_only=$((child_only + 1))
done
echo "child-wait: $child_only of 3 children interrupted while they waited"
[ "$child_only" -gt 0 ] || fail "child-wait: no child was interrupted while it waited"

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "console interrupt: all cases passed"
