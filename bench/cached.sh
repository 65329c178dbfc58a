#!/usr/bin/env bash
# Cached mode against the same application installed plainly, paired in one
# run. For each of four payloads (the small application: the main DLL and
# 14 runtime DLLs, about 14 MB; a large one of about 190 MB of Wine's DLLs;
# one with 10,000 files; 48 files of 4 MiB, the shape with the least time
# beside the decoder for the content hash) a cached executable with the default template
# ({CACHE_DIR}\onefile\<main DLL>) and its plain install: the same files in
# a directory with bench_plain_host.exe, a plain program that loads the main
# DLL beside it and calls run_code. Figures: each second start against its
# plain install, each first start (which hashes the frame it unpacks)
# against the fresh start of the same payload, the private memory of the one process at run_code against the
# plain install's, the second start of the small application with 20 stale
# run directories to sweep against the same start with none, and its first
# start beside a stale lock file and an abandoned fill (as a crash leaves
# them) against the same start without.
#
#   bash bench/cached.sh
#
# Settings (environment): ONEFILE_BUILD_DIR (default build),
# ONEFILE_BENCH_RUNS (rounds, default 9), ONEFILE_BENCH_LEVEL (compression
# level of the payloads, default 3: decoding speed barely depends on it,
# packing at 19 would take minutes), ONEFILE_WINEPREFIX (default
# <build>/bench/wine-prefix, as for run.sh), ONEFILE_BENCH_DOCS (where the
# figures go: the cached-mode section of benchmarks.md there, default docs).
set -euo pipefail
export LC_ALL=C

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ONEFILE_BUILD_DIR:-$ROOT/build}"
BENCH="$BUILD/bench"
WORK="$BENCH/cached"
WINBUILD="$BENCH/windows"
WINBIN="$WINBUILD/bin"
RUNS="${ONEFILE_BENCH_RUNS:-9}"
LEVEL="${ONEFILE_BENCH_LEVEL:-3}"
WINE_DLLS=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
PACK="$BUILD/bin/onefile-pack"
export ONEFILE_WINEPREFIX="${ONEFILE_WINEPREFIX:-$BENCH/wine-prefix}"

note() { echo "bench: $*" >&2; }
die() { note "$*"; exit 1; }

"$ROOT/scripts/setup.sh" >&2
# onefile-pack build takes the prebuilt bootstrap beside the packer, which
# the whole build puts there.
"$ROOT/scripts/build.sh" >&2
[ -f "$BUILD/bin/onefile-bootstrap.exe" ] || die "no $BUILD/bin/onefile-bootstrap.exe"
GENERATOR=()
command -v ninja >/dev/null && GENERATOR=(-G Ninja)
cmake -S "$ROOT/bench/windows" -B "$WINBUILD" "${GENERATOR[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -Dzstd_DIR="$BUILD/deps/zstd-mingw/lib/cmake/zstd" -DONEFILE_PACK_EXECUTABLE="$PACK" \
  -DONEFILE_BENCH_WORK="$BENCH/work" >/dev/null
cmake --build "$WINBUILD" --target bench_app bench_plain_host >&2
MAIN_DLL="$WINBIN/bench_app.dll"

source "$ROOT/scripts/wine-env.sh"
wine_start
trap wine_stop EXIT
WIN_TEMP="$(wine cmd /c echo %TEMP% 2>/dev/null </dev/null | tr -d '\r')"
UNIX_TEMP="$(wine winepath.exe -u "$WIN_TEMP" 2>/dev/null </dev/null | tr -d '\r')"
[ -d "$UNIX_TEMP" ] || die "cannot find Wine's temporary directory ($WIN_TEMP)"
WIN_LOCAL="$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null </dev/null | tr -d '\r')"
UNIX_LOCAL="$(wine winepath.exe -u "$WIN_LOCAL" 2>/dev/null </dev/null | tr -d '\r')"
[ -d "$UNIX_LOCAL" ] || die "cannot find Wine's local application data folder ($WIN_LOCAL)"
# The default template's directory for a main DLL named bench_app.
CACHE="$UNIX_LOCAL/onefile/bench_app"
DOCS="${ONEFILE_BENCH_DOCS:-$ROOT/docs}"

declare -A samples
add() { samples[$1]+="$2 "; }
median() {
  printf '%s\n' ${samples[$1]} | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.1f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }
elapsed_ms() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 </dev/null || { note "failed: $*"; return 1; }
  local end=$EPOCHREALTIME
  calc "($end - $start) * 1000" 1
}

# ------------------------------------------------------------ payloads ----

mkdir -p "$WORK"
small_args=()
for name in ucrtbase msvcp140 msvcp140_1 vcruntime140 concrt140 ws2_32 bcrypt version iphlpapi secur32 \
            winhttp userenv psapi dwmapi; do
  small_args+=(--add "$WINE_DLLS/$name.dll")
done
large_args=()
large_bytes=0
while IFS= read -r file; do
  large_args+=(--add "$file=lib\\$(basename "$file")")
  large_bytes=$((large_bytes + $(stat -c %s "$file")))
  [ "$large_bytes" -lt 190000000 ] || break
done < <(find "$WINE_DLLS" -maxdepth 1 -name '*.dll' -type f | sort)
# 10,000 files of 1 to 3 KB in 100 directories, like a Python application's
# library tree.
if [ ! -f "$WORK/many/.complete" ]; then
  rm -rf "$WORK/many"
  for ((d = 0; d < 100; d++)); do
    mkdir -p "$WORK/many/pkg$d"
    for ((f = 0; f < 100; f++)); do
      head -c $((1024 + (d * 100 + f) % 2048)) /dev/urandom | base64 >"$WORK/many/pkg$d/module$f.py"
    done
  done
  touch "$WORK/many/.complete"
fi
many_args=()
for ((d = 0; d < 100; d++)); do many_args+=(--add "$WORK/many/pkg$d=pkg$d"); done
# 48 files of 4 MiB cut from the same DLLs: large files, few of them, the
# shape with the least time beside the decoder.
if [ ! -f "$WORK/chunks/.complete" ]; then
  rm -rf "$WORK/chunks"
  mkdir -p "$WORK/chunks"
  # cat ends on a closed pipe once head has its bytes.
  ( set +o pipefail
    find "$WINE_DLLS" -maxdepth 1 -name '*.dll' -type f | sort | xargs cat 2>/dev/null |
      head -c $((48 * 4 * 1024 * 1024)) | split -b $((4 * 1024 * 1024)) -d -a 2 - "$WORK/chunks/part" )
  touch "$WORK/chunks/.complete"
fi
chunks_args=()
for file in "$WORK"/chunks/part*; do chunks_args+=(--add "$file=data\\$(basename "$file").bin"); done

build() {
  local name="$1"
  shift
  "$PACK" build --main "$MAIN_DLL" "$@" --level "$LEVEL" -o "$WORK/$name.exe"
}
note "building the executables (level $LEVEL)"
payloads=(small large many chunks)
declare -A cache_of
for payload in "${payloads[@]}"; do
  declare -n args="${payload}_args"
  build "${payload}_fresh" "${args[@]}"
  build "${payload}_cached" "${args[@]}" --cached
  hash="$("$PACK" list "$WORK/${payload}_cached.exe" | sed -n 's/^hash: *\([0-9a-f]\{32\}\).*/\1/p')"
  [ -n "$hash" ] || die "no content hash for ${payload}_cached.exe"
  cache_of[$payload]="$CACHE/$hash"
done

# The plain installs: what a first start unpacks, without the completion
# record, and the plain program beside it.
for payload in "${payloads[@]}"; do
  rm -rf "${cache_of[$payload]}" "$WORK/plain_$payload"
  wine "$WORK/${payload}_cached.exe" >/dev/null 2>&1 </dev/null || die "${payload}_cached.exe failed"
  [ -d "${cache_of[$payload]}" ] || die "${payload}_cached.exe left no cache in ${cache_of[$payload]}"
  cp -a "${cache_of[$payload]}" "$WORK/plain_$payload"
  rm -f "$WORK/plain_$payload/.onefile-complete"
  cp "$WINBIN/bench_plain_host.exe" "$WORK/plain_$payload/"
done

# Run directories as killed runs leave them: named like a run's, with the
# id of no process (ids are multiples of 4), owner-only (mode 0750, which
# Wine shows as a directory private to the user, as a run's looks from the
# Linux side), a few files in each.
make_stale_directories() {
  local i
  # What an earlier start left of them (a cached run does not wait for its
  # sweep): every measured start finds all 20 whole.
  rm -rf "$UNIX_TEMP"/onefile_4294967293_*
  for ((i = 0; i < 20; i++)); do
    local stale="$UNIX_TEMP/onefile_4294967293_123456_stale$(printf '%06d' "$i")"
    mkdir -m 0750 "$stale" "$stale/lib"
    for f in a b c d; do echo x >"$stale/lib/$f.dll"; done
  done
}
stale_left() { find "$UNIX_TEMP" -maxdepth 1 -name 'onefile_4294967293_*' | wc -l; }
rm -rf "$UNIX_TEMP"/onefile_4294967293_*
stale_swept=""

# What a start that held the install lock leaves when the system goes down:
# the lock file and its fill, named after a process that is gone.
small_hash="$(basename "${cache_of[small]}")"
make_stale_lock() {
  rm -rf "${cache_of[small]}"
  : >"$CACHE/$small_hash.lock"
  local fill="$CACHE/$small_hash.fill-4294967292-Ab1cD2eF3gA"
  mkdir -m 0700 "$fill"
  echo half >"$fill/bench_app.dll"
}
stale_lock_installed=""

# --------------------------------------------------------------- runs ----

note "$RUNS rounds: each program in turn, the order of each pair swapping every round"
for ((run = 1; run <= RUNS; run++)); do
  for payload in "${payloads[@]}"; do
    rm -rf "${cache_of[$payload]}"
    sync
    add "${payload}_first" "$(elapsed_ms wine "$WORK/${payload}_cached.exe")"
    sync
    add "${payload}_fresh" "$(elapsed_ms wine "$WORK/${payload}_fresh.exe")"
    for order in $((run % 2)) $(((run + 1) % 2)); do
      sync
      if [ "$order" = 0 ]; then
        add "${payload}_second" "$(elapsed_ms wine "$WORK/${payload}_cached.exe")"
      else
        add "${payload}_plain" "$(elapsed_ms wine "$WORK/plain_$payload/bench_plain_host.exe")"
      fi
    done
  done
  make_stale_directories
  sync
  add small_second_stale "$(elapsed_ms wine "$WORK/small_cached.exe")"
  stale_swept+="$((20 - $(stale_left))) "
  make_stale_lock
  sync
  add small_first_stale_lock "$(elapsed_ms wine "$WORK/small_cached.exe")"
  [ -f "${cache_of[small]}/.onefile-complete" ] && stale_lock_installed+="yes " || stale_lock_installed+="no "
done
for payload in "${payloads[@]}"; do
  kept="$(find "$CACHE" -mindepth 1 -maxdepth 1 -name "$(basename "${cache_of[$payload]}")*" | wc -l)"
  [ "$kept" -eq 2 ] || note "warning: $kept entries for $payload in $CACHE, expected the cache and its lock file"
done

# The private memory of the one process at run_code (bench_app.dll reads
# its own counters there) against the plain install's, small application.
note "memory at run_code: second start and plain install ($RUNS runs each)"
REPORT="$WORK/memory-report.txt"
winpath() { wine winepath.exe -w "$1" 2>/dev/null </dev/null | tr -d '\r'; }
memory_of() {
  rm -f "$REPORT"
  ONEFILE_BENCH_REPORT="$(winpath "$REPORT")" wine "$1" >/dev/null 2>&1 </dev/null || die "$1 failed"
  tr -d '\r' <"$REPORT" | awk '/^child / { print $4 }'
}
for ((run = 1; run <= RUNS; run++)); do
  add memory_second "$(memory_of "$WORK/small_cached.exe")"
  add memory_plain "$(memory_of "$WORK/plain_small/bench_plain_host.exe")"
done
rm -rf "$CACHE" "$UNIX_TEMP"/onefile_4294967293_*

# -------------------------------------------------------------- report ----

describe() {
  case "$1" in
    small) echo "small application, 15 files, $(( $(du -sb "$WORK/plain_small" | cut -f1) / 1000000 )) MB" ;;
    large) echo "$(( ${#large_args[@]} / 2 + 1 )) files, $((large_bytes / 1000000)) MB" ;;
    many) echo "10,001 files" ;;
    chunks) echo "49 files, 48 of 4 MiB" ;;
  esac
}
TABLE="$(
  printf '| Figure | Cached | Reference | Ratio | Goal | |\n|---|---|---|---|---|---|\n'
  for payload in "${payloads[@]}"; do
    second=$(median "${payload}_second")
    plain=$(median "${payload}_plain")
    ratio=$(calc "$second / $plain")
    goal=1.15
    [ "$payload" = small ] && goal=1.10
    verdict=$(awk "BEGIN { print ($ratio <= $goal) ? \"met\" : \"missed\" }")
    echo "| Second start, $(describe "$payload"), default template | $second ms | plain install: $plain ms | $ratio | ≤ $goal | $verdict |"
  done
  for payload in "${payloads[@]}"; do
    first=$(median "${payload}_first")
    fresh=$(median "${payload}_fresh")
    ratio=$(calc "$first / $fresh")
    verdict=$(awk "BEGIN { print ($ratio <= 1.05) ? \"met\" : \"missed\" }")
    echo "| First start, $(describe "$payload") | $first ms | same payload, fresh: $fresh ms | $ratio | ≤ 1.05 | $verdict |"
  done
  stale=$(median small_second_stale)
  second=$(median small_second)
  ratio=$(calc "$stale / $second")
  verdict=$(awk "BEGIN { print ($ratio <= 1.05) ? \"met\" : \"missed\" }")
  echo "| Second start, small application, 20 stale run directories swept | $stale ms | same start, none to sweep: $second ms | $ratio | ≤ 1.05 | $verdict |"
  stale_lock=$(median small_first_stale_lock)
  first=$(median small_first)
  ratio=$(calc "$stale_lock / $first")
  verdict=$(awk "BEGIN { print ($ratio <= 1.2) ? \"met\" : \"missed\" }")
  echo "| First start, small application, a stale lock file and an abandoned fill | $stale_lock ms | same start, none: $first ms | $ratio | ≤ 1.2 | $verdict |"
  second_kib=$(calc "$(median memory_second) / 1024" 0)
  plain_kib=$(calc "$(median memory_plain) / 1024" 0)
  extra_kib=$((second_kib - plain_kib))
  verdict=$(awk "BEGIN { print ($extra_kib <= 1024) ? \"met\" : \"missed\" }")
  echo "| Private memory at run_code, second start of the small application | $second_kib KiB | plain install: $plain_kib KiB | +$extra_kib KiB | ≤ +1024 KiB | $verdict |"
  echo
  echo "Medians of $RUNS rounds, level $LEVEL, $(nproc) cores, $(wine --version 2>/dev/null | head -n 1), $(date -u +%Y-%m-%d)."
)"
echo "$TABLE"
note "stale directories a cached start removed before it ended, by round: $stale_swept"
note "cache installed by the start that found a stale lock, by round: $stale_lock_installed"

# Into the cached-mode section of benchmarks.md, between its markers
# (bench/run.sh keeps that section when it writes the rest).
mkdir -p "$DOCS"
BEGIN_MARK='<!-- cached.sh: begin -->'
END_MARK='<!-- cached.sh: end -->'
if [ -f "$DOCS/benchmarks.md" ] && grep -qF "$BEGIN_MARK" "$DOCS/benchmarks.md"; then
  awk -v table="$TABLE" -v begin="$BEGIN_MARK" -v end="$END_MARK" '
    $0 == begin { print; print table; skipping = 1; next }
    $0 == end { skipping = 0 }
    !skipping { print }' "$DOCS/benchmarks.md" >"$DOCS/benchmarks.md.new"
  mv "$DOCS/benchmarks.md.new" "$DOCS/benchmarks.md"
  note "wrote the cached-mode figures into $DOCS/benchmarks.md"
else
  note "no cached-mode section in $DOCS/benchmarks.md; the figures are above"
fi
