#!/usr/bin/env bash
# Ctrl+C in cached mode, sent as SIGINT to the parent's Linux process (see
# console_interrupt_test.sh):
# - while the child runs: the child is stopped, the complete cache stays and
#   the next start uses it as it is;
# - at moments spread over a first start's fill (an application with a
#   128 MB file): whatever the moment, no incomplete directory has the
#   cache's name, no fill is left, and the next start succeeds.
# Run alone (RUN_SERIAL): the caches are in the prefix's temporary
# directory.
#   cached_interrupt_test.sh WINE_RUN CACHED_PROBE_APP.exe CACHED_BULK_APP.exe
set -u
WINE_RUN="$1"
APP="$2"
BULK_APP="$3"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/../support/signal_delivery.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
winpath() { "$WINE_RUN" winepath.exe -w "$1" 2>/dev/null | tr -d '\r'; }
unixpath() { "$WINE_RUN" winepath.exe -u "$1" 2>/dev/null | tr -d '\r'; }

# Wine takes TEMP from the prefix's registry, not from the environment, so
# the caches land in the prefix's temporary directory, below "cache" (the
# template); each case starts without one. Copies of the programs under
# names of this run's own tell their processes apart.
CACHE_ROOT="$(unixpath "$("$WINE_RUN" cmd /c echo %TEMP% 2>/dev/null </dev/null | tr -d '\r')")/cache"
[ -n "$CACHE_ROOT" ] && [ "$CACHE_ROOT" != /cache ] || { echo "FAIL: no temporary directory"; exit 1; }
cp "$APP" "$WORK/cached-probe-$$.exe"
cp "$BULK_APP" "$WORK/cached-bulk-$$.exe"
APP="$WORK/cached-probe-$$.exe"
BULK_APP="$WORK/cached-bulk-$$.exe"
cache_of() { dirname "$(unixpath "$(sed -n 's/^dll=//p' "$1" | tr -d '\r')")"; }
run_app() {  # run_app EXE OUT [env...]
  local exe="$1" out="$2"
  shift 2
  env "$@" "$WINE_RUN" "$exe" >"$out" 2>&1 </dev/null
}

# --- while the child runs
run_app "$APP" "$WORK/first.out" || fail "child: the first start failed: $(cat "$WORK/first.out")"
for attempt in 1 2; do
  ONEFILE_PROBE_ACTION=sleep:60000 "$WINE_RUN" "$APP" >"$WORK/long.out" 2>&1 </dev/null &
  pid=$!
  for _ in $(seq 1 300); do grep -q '^pid=' "$WORK/long.out" 2>/dev/null && break; sleep 0.1; done
  cache="$(cache_of "$WORK/long.out")"
  record_time="$(stat -c %Y.%N "$cache/.onefile-complete" 2>/dev/null)"
  kill -INT "$pid"
  wait_interrupted "$pid" 30
  [ "$INTERRUPTED_END" = wine ] || break
  echo "note: child: Wine hung delivering the signal, before any handler of the run's; run again"
  [ "$attempt" = 2 ] && fail "child: Wine hung twice in a row"
done
[ "$INTERRUPTED_END" = hung ] && fail "child: the interrupted run did not end"
sleep 0.5
[ -f "$cache/.onefile-complete" ] || fail "child: the cache $cache went with the interrupt"
run_app "$APP" "$WORK/after.out" || fail "child: the start after the interrupt failed: $(cat "$WORK/after.out")"
grep -qF "$(grep '^dll=' "$WORK/long.out")" "$WORK/after.out" || fail "child: the next start ran elsewhere"
[ "$(stat -c %Y.%N "$cache/.onefile-complete")" = "$record_time" ] || fail "child: the next start filled the cache again"
pgrep -f "$(basename "$APP")" >/dev/null && fail "child: a process is still running"
rm -rf "$cache"

# --- during the first fill
run_app "$BULK_APP" "$WORK/bulk.out" || fail "fill: a start failed: $(cat "$WORK/bulk.out")"
bulk_cache="$(cache_of "$WORK/bulk.out")"
[ -n "$bulk_cache" ] && [ "$(dirname "$bulk_cache")" = "$CACHE_ROOT" ] || fail "fill: the cache is not in $CACHE_ROOT"

for delay in 0.1 0.2 0.3 0.4 0.6 0.9; do
  for attempt in 1 2; do
    rm -rf "$bulk_cache" "$bulk_cache".*
    "$WINE_RUN" "$BULK_APP" >"$WORK/fill.out" 2>&1 </dev/null &
    pid=$!
    sleep "$delay"
    kill -INT "$pid" 2>/dev/null
    wait_interrupted "$pid" 30
    [ "$INTERRUPTED_END" = wine ] || break
    echo "note: fill $delay: Wine hung delivering the signal, before any handler of the run's; run again"
    [ "$attempt" = 2 ] && fail "fill $delay: Wine hung twice in a row"
  done
  [ "$INTERRUPTED_END" = hung ] && fail "fill $delay: the interrupted run did not end"
  # A run Wine left hung was killed: what it left is no run's doing.
  [ "$INTERRUPTED_END" = wine ] && continue
  sleep 0.5
  for entry in "$bulk_cache"*; do
    [ -e "$entry" ] || continue
    case "$entry" in
      *.fill-*) fail "fill $delay: the interrupted fill $entry was left" ;;
      *.lock) ;;
      *) [ -f "$entry/.onefile-complete" ] || fail "fill $delay: $entry has the cache's name but no record" ;;
    esac
  done
  run_app "$BULK_APP" "$WORK/later.out" || fail "fill $delay: the next start failed: $(cat "$WORK/later.out")"
  [ -f "$bulk_cache/.onefile-complete" ] || fail "fill $delay: the next start left no cache"
  grep -q '^file\[bulk.bin\]=onefile' "$WORK/later.out" || fail "fill $delay: the next start saw no bulk.bin"
  echo "fill $delay: $(cat "$WORK/fill.out" | grep -c '^pid=') child start(s) before the interrupt"
done
rm -rf "$bulk_cache" "$bulk_cache".*

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "cached interrupt: all cases passed"
