#!/usr/bin/env bash
# Ctrl+C while the child runs. Under Wine, SIGINT to the parent's Linux
# process runs its console control handler with CTRL_C_EVENT. The child
# (which Wine does not signal) either ends within the 5 s grace by itself or
# is terminated; either way the target directory goes and no process stays.
#   console_interrupt_test.sh WINE_RUN APP.exe
set -u
WINE_RUN="$1"
APP="$2"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run_case NAME SLEEP_MS -> sets TARGET (Unix path), MARKER, ELAPSED
run_case() {
  local name="$1" sleep_ms="$2"
  name="$name-$$"
  cp "$APP" "$WORK/$name.exe"
  MARKER="$WORK/$name.marker"
  rm -f "$MARKER"
  local out="$WORK/$name.out"
  ONEFILE_PROBE_ACTION="sleep:$sleep_ms" ONEFILE_PROBE_MARKER="$("$WINE_RUN" winepath.exe -w "$MARKER" 2>/dev/null | tr -d "\r")" \
    "$WINE_RUN" "$WORK/$name.exe" >"$out" 2>&1 </dev/null &
  local pid=$!
  # The child reports once the payload is unpacked and run_code has begun.
  for _ in $(seq 1 300); do grep -q '^pid=' "$out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^pid=' "$out" || { fail "$name: the child never started"; cat "$out"; kill -9 "$pid"; return; }
  local dll
  dll="$(sed -n 's/^dll=//p' "$out" | tr -d '\r')"
  TARGET="$(dirname "$("$WINE_RUN" winepath.exe -u "$dll" 2>/dev/null | tr -d "\r")")"
  [ -d "$TARGET" ] || fail "$name: target directory $TARGET not found while the child runs"
  local start
  start=$(date +%s%N)
  kill -INT "$pid"
  wait "$pid"
  ELAPSED=$(( ($(date +%s%N) - start) / 1000000 ))
  sleep 0.5
  [ -e "$TARGET" ] && fail "$name: target directory $TARGET left behind"
  pgrep -f "$name.exe" >/dev/null && { fail "$name: a process is still running"; pkill -9 -f "$name.exe"; }
  echo "$name: ended ${ELAPSED} ms after the interrupt"
}

# A child that ends 2.5 s after starting: not terminated, it writes its marker.
run_case interrupt_short 2500
[ -e "$MARKER" ] || fail "interrupt_short: the child was terminated although it ended within the grace"

# A child that would run for a minute: terminated after the 5 s grace.
run_case interrupt_long 60000
[ -e "$MARKER" ] && fail "interrupt_long: the child ran to its end"
[ "$ELAPSED" -ge 4500 ] || fail "interrupt_long: ended after ${ELAPSED} ms, before the grace was over"

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "console interrupt: all cases passed"
