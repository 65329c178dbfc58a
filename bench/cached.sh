#!/usr/bin/env bash
# Cached mode against the same application installed plainly, paired in one
# run. For each of four payloads (the small application: the main DLL and
# 14 runtime DLLs, about 14 MB; a large one of about 190 MB of Wine's DLLs;
# one with 10,000 files; 48 files of 4 MiB, the shape with the least time
# beside the decoder for the content hash) a cached executable with the default template
# ({CACHE_DIR}\onefile\<main DLL>) and its plain install: the same files in
# a directory with bench_plain_host.exe, a plain program that loads the main
# DLL beside it and calls run_code. Each payload has a main DLL of its own
# name (bench_small.dll, ...: copies of bench_app.dll), so a folder of its
# own in the cache: builds of one main DLL name share a folder and every
# start of one removes the others' directories, which would make a start of
# one payload pay for removing another's. Figures: each second start against its
# plain install, each first start (which hashes the frame it unpacks)
# against the fresh start of the same payload, the private memory of the one process at run_code against the
# plain install's, the second start of the small application with 20 stale
# run directories to sweep against the same start with none, its first
# start with another build's directory of 10,001 files to remove beside its
# cache against the same first start with none (its run_code returns at
# once, so its process ends once the other build is gone), and its first
# start beside
# a stale lock file and an abandoned fill (as a crash leaves them) against
# the same start without. Per round it says how many stale run directories
# and old builds a start removed before it ended (the rest goes with later
# starts).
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

source "$ROOT/scripts/wine-env.sh"
wine_start
trap wine_stop EXIT
WIN_TEMP="$(wine cmd /c echo %TEMP% 2>/dev/null </dev/null | tr -d '\r')"
UNIX_TEMP="$(wine winepath.exe -u "$WIN_TEMP" 2>/dev/null </dev/null | tr -d '\r')"
[ -d "$UNIX_TEMP" ] || die "cannot find Wine's temporary directory ($WIN_TEMP)"
WIN_LOCAL="$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null </dev/null | tr -d '\r')"
UNIX_LOCAL="$(wine winepath.exe -u "$WIN_LOCAL" 2>/dev/null </dev/null | tr -d '\r')"
[ -d "$UNIX_LOCAL" ] || die "cannot find Wine's local application data folder ($WIN_LOCAL)"
# The default template's directories, one per main DLL name (bench_<payload>).
CACHE_FOLDERS="$UNIX_LOCAL/onefile"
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

payloads=(small large many chunks)
# The main DLL of each payload, under a name of its own.
mkdir -p "$WORK/main"
for payload in "${payloads[@]}"; do cp "$WINBIN/bench_app.dll" "$WORK/main/bench_$payload.dll"; done
build() {
  local name="$1" main="$2"
  shift 2
  "$PACK" build --main "$WORK/main/bench_$main.dll" "$@" --level "$LEVEL" -o "$WORK/$name.exe"
}
content_hash() {
  local hash
  hash="$("$PACK" list "$WORK/$1.exe" | sed -n 's/^hash: *\([0-9a-f]\{32\}\).*/\1/p')"
  [ -n "$hash" ] || die "no content hash for $1.exe"
  echo "$hash"
}
note "building the executables (level $LEVEL)"
declare -A cache_of
for payload in "${payloads[@]}"; do
  declare -n args="${payload}_args"
  build "${payload}_fresh" "$payload" "${args[@]}"
  build "${payload}_cached" "$payload" "${args[@]}" --cached
  cache_of[$payload]="$CACHE_FOLDERS/bench_$payload/$(content_hash "${payload}_cached")"
done
# Another build of the small application (same main DLL name, so the same
# folder): the 10,000 files. Its directory is what a start of the small
# application finds to remove after an update.
build small_other_cached small "${many_args[@]}" --cached
other_cache="$CACHE_FOLDERS/bench_small/$(content_hash small_other_cached)"

# The plain installs: what a first start unpacks, without the completion
# record, and the plain program beside it.
for payload in "${payloads[@]}"; do
  rm -rf "${cache_of[$payload]}" "$WORK/plain_$payload"
  wine "$WORK/${payload}_cached.exe" >/dev/null 2>&1 </dev/null || die "${payload}_cached.exe failed"
  [ -d "${cache_of[$payload]}" ] || die "${payload}_cached.exe left no cache in ${cache_of[$payload]}"
  cp -a "${cache_of[$payload]}" "$WORK/plain_$payload"
  rm -f "$WORK/plain_$payload/.onefile-complete"
  cp "$WINBIN/bench_plain_host.exe" "$WORK/plain_$payload/bench_$payload.exe"
done
# The other build's directory as its start made it, kept aside whole (the
# removal looks at its name, owner and DACL, all kept by cp -a) and put
# back beside the small application's cache, with its lock file, before
# each start that is to find it.
rm -rf "$other_cache" "$WORK/other_build"
wine "$WORK/small_other_cached.exe" >/dev/null 2>&1 </dev/null || die "small_other_cached.exe failed"
[ -d "$other_cache" ] || die "small_other_cached.exe left no cache in $other_cache"
mv "$other_cache" "$WORK/other_build"
rm -f "$other_cache.lock"
other_files="$(find "$WORK/other_build" -type f | wc -l)"
place_other_build() {
  rm -rf "$other_cache" "$other_cache".bad-*
  cp -a "$WORK/other_build" "$other_cache"
  : >"$other_cache.lock"
}
# Files of the other build left under its name (its directory or what it
# was moved aside to), and whether its lock file is left.
other_files_left() {
  find "$CACHE_FOLDERS/bench_small" -mindepth 1 -maxdepth 1 -type d -name "$(basename "$other_cache")*" \
    -exec find {} -type f \; | wc -l
}
remove_other_build() { rm -rf "$other_cache" "$other_cache".bad-* "$other_cache.lock"; }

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
  : >"$CACHE_FOLDERS/bench_small/$small_hash.lock"
  local fill="$CACHE_FOLDERS/bench_small/$small_hash.fill-4294967292-Ab1cD2eF3gA"
  mkdir -m 0700 "$fill"
  echo half >"$fill/bench_small.dll"
}
stale_lock_installed=""
old_build_removed=""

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
        add "${payload}_plain" "$(elapsed_ms wine "$WORK/plain_$payload/bench_$payload.exe")"
      fi
    done
  done
  # A true second start: the small application's cache is in place, and
  # no start of another payload has touched its folder.
  [ -f "${cache_of[small]}/.onefile-complete" ] || die "no cache of the small application before its second start"
  make_stale_directories
  sync
  add small_second_stale "$(elapsed_ms wine "$WORK/small_cached.exe")"
  stale_swept+="$((20 - $(stale_left))) "
  # What it left would be swept by the next round's fresh starts, which
  # wait for their sweep.
  rm -rf "$UNIX_TEMP"/onefile_4294967293_*
  # First starts of the small application, with the other build's
  # directory to remove and without, in turns.
  for order in $((run % 2)) $(((run + 1) % 2)); do
    rm -rf "${cache_of[small]}"
    if [ "$order" = 0 ]; then
      place_other_build
      sync
      add small_first_other "$(elapsed_ms wine "$WORK/small_cached.exe")"
      left="$(other_files_left)"
      if [ "$left" = 0 ]; then old_build_removed+="1 "; else old_build_removed+="0($left/$other_files) "; fi
      remove_other_build
    else
      sync
      add small_first_alone "$(elapsed_ms wine "$WORK/small_cached.exe")"
    fi
  done
  make_stale_lock
  sync
  add small_first_stale_lock "$(elapsed_ms wine "$WORK/small_cached.exe")"
  [ -f "${cache_of[small]}/.onefile-complete" ] && stale_lock_installed+="yes " || stale_lock_installed+="no "
done
for payload in "${payloads[@]}"; do
  folder="$(dirname "${cache_of[$payload]}")"
  kept="$(find "$folder" -mindepth 1 -maxdepth 1 | wc -l)"
  [ "$kept" -eq 2 ] || note "warning: $kept entries in $folder, expected the cache and its lock file"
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
  add memory_plain "$(memory_of "$WORK/plain_small/bench_small.exe")"
done
for payload in "${payloads[@]}"; do rm -rf "$CACHE_FOLDERS/bench_$payload"; done
rm -rf "$UNIX_TEMP"/onefile_4294967293_*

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
  other=$(median small_first_other)
  alone=$(median small_first_alone)
  ratio=$(calc "$other / $alone")
  echo "| First start, small application, another build's 10,001-file directory to remove (the process ends once it is gone) | $other ms | same start, none: $alone ms | $ratio | (once after an update) | |"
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
note "stale run directories (of 20) a second start removed before it ended, by round: $stale_swept"
note "old builds (of 1) a first start removed before it ended, by round (0: files left of the 10,001): $old_build_removed"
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
