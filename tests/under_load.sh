#!/usr/bin/env bash
# The suite as CI runs it (.ci/run on a fresh clone), on a machine made
# busy on purpose: the tests must state orders and outcomes that hold
# however slow the machine is.
#   tests/under_load.sh [--busy N] [--cores LIST] [--passes N] [--keep] [-- CTEST ARGS...]
#     --busy N      N processes that spin beside the suite (default 15)
#     --cores LIST  the suite pinned to these cores (taskset -c LIST, e.g. 0,1);
#                   the busy processes share them
#     --passes N    passes in a row on the same clone (default 1); each pass
#                   after the first rebuilds nothing and reruns CTest
#     --keep        keep the clone (printed) instead of removing it
# The clone is of this checkout's HEAD (commit first); its build/deps is
# copied from this checkout's build/deps when there is one, which saves the
# Windows zstd build. Prints one line per pass and ends with status 0 only
# when every pass passed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

busy=15
cores=""
passes=1
keep=0
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
  --busy) busy="$2"; shift 2 ;;
  --cores) cores="$2"; shift 2 ;;
  --passes) passes="$2"; shift 2 ;;
  --keep) keep=1; shift ;;
  --) shift; ctest_args=("$@"); break ;;
  -h | --help) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "under_load.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

clone="$(mktemp -d "${TMPDIR:-/tmp}/onefile-under-load.XXXXXX")"
busy_pids=()
end_own() {
  # Only what this script started, by id.
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$keep" = 1 ]; then echo "under_load: clone kept in $clone"; else rm -rf "$clone"; fi
}
trap end_own EXIT

git clone -q "$ROOT" "$clone"
echo "under_load: $(git -C "$clone" log -1 --format='%h %s' | cut -c1-100)"
if [ -d "$ROOT/build/deps" ]; then
  mkdir -p "$clone/build"
  cp -a "$ROOT/build/deps" "$clone/build/"
fi

pin=()
[ -n "$cores" ] && pin=(taskset -c "$cores")
for _ in $(seq 1 "$busy"); do
  "${pin[@]}" bash -c 'while :; do :; done' &
  busy_pids+=("$!")
done
echo "under_load: $busy busy processes${cores:+, suite and busy processes on cores $cores}"

failed=0
for pass in $(seq 1 "$passes"); do
  log="$clone/pass$pass.log"
  start=$(date +%s)
  status=0
  "${pin[@]}" bash "$clone/.ci/run" "${ctest_args[@]}" >"$log" 2>&1 || status=$?
  summary="$(grep -E '^[0-9]+% tests passed' "$log" | tail -n1)"
  echo "under_load: pass $pass: status $status after $(($(date +%s) - start)) s: ${summary:-no CTest summary}"
  # What failed, and every line in which a test said it reran a case.
  grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|Not Run|Exception)' "$log" || true
  grep -E '(^|[^a-z])note: ' "$log" | sed 's/^/  /' | sort | uniq -c || true
  if [ "$status" -ne 0 ]; then
    failed=$((failed + 1))
    cp "$log" "${TMPDIR:-/tmp}/onefile-under-load-pass$pass.log"
    echo "under_load: log of the failed pass: ${TMPDIR:-/tmp}/onefile-under-load-pass$pass.log"
  fi
done
[ "$failed" -eq 0 ]
