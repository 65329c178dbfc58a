#!/usr/bin/env bash
# Cached mode against fresh mode, paired in one run: the second start of a
# large application (about 190 MB of Wine's DLLs) and of one with 10,000
# files, each against the fresh start of the small application (the main
# DLL and 14 runtime DLLs), the first start of each cached executable
# (which hashes the frame it unpacks) against the fresh start of the same
# payload, also for 48 files of 4 MiB, and the second start of the small
# application, cached, with 20 stale run directories to sweep against the
# same start with none, and its first start beside a stale lock file
# and an abandoned fill (as a crash leaves them) against the same start
# without.
#
#   bash bench/cached.sh
#
# Settings (environment): ONEFILE_BUILD_DIR (default build),
# ONEFILE_BENCH_RUNS (rounds, default 9), ONEFILE_BENCH_LEVEL (compression
# level of the payloads, default 3: decoding speed barely depends on it,
# packing at 19 would take minutes), ONEFILE_WINEPREFIX (default
# <build>/bench/wine-prefix, as for run.sh).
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
cmake --build "$WINBUILD" --target bench_app >&2
MAIN_DLL="$WINBIN/bench_app.dll"

source "$ROOT/scripts/wine-env.sh"
wine_start
trap wine_stop EXIT
WIN_TEMP="$(wine cmd /c echo %TEMP% 2>/dev/null </dev/null | tr -d '\r')"
UNIX_TEMP="$(wine winepath.exe -u "$WIN_TEMP" 2>/dev/null </dev/null | tr -d '\r')"
[ -d "$UNIX_TEMP" ] || die "cannot find Wine's temporary directory ($WIN_TEMP)"
CACHE="$UNIX_TEMP/onefile-bench-cache"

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
build small "${small_args[@]}"
build small_cached "${small_args[@]}" --cached --target-directory "{TEMP}\\onefile-bench-cache\\small"
for payload in large many chunks; do
  declare -n args="${payload}_args"
  build "${payload}_fresh" "${args[@]}"
  build "${payload}_cached" "${args[@]}" --cached --target-directory "{TEMP}\\onefile-bench-cache\\$payload"
done
rm -rf "$CACHE"

# --------------------------------------------------------------- runs ----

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

note "$RUNS rounds: each program in turn"
wine "$WORK/small_cached.exe" >/dev/null 2>&1 </dev/null || die "small_cached.exe failed"
small_hash="$(find "$CACHE/small" -mindepth 1 -maxdepth 1 -type d -name '????????????????????????????????' -printf '%f\n')"
[ -n "$small_hash" ] || die "small_cached.exe left no cache in $CACHE/small"
# What a start that held the install lock leaves when the system goes down:
# the lock file and its fill, named after a process that is gone.
make_stale_lock() {
  rm -rf "$CACHE/small"
  mkdir -p "$CACHE/small"
  : >"$CACHE/small/$small_hash.lock"
  local fill="$CACHE/small/$small_hash.fill-4294967292-Ab1cD2eF3gA"
  mkdir -m 0700 "$fill"
  echo half >"$fill/bench_app.dll"
}
stale_lock_installed=""
for ((run = 1; run <= RUNS; run++)); do
  sync
  add small_fresh "$(elapsed_ms wine "$WORK/small.exe")"
  sync
  add small_second "$(elapsed_ms wine "$WORK/small_cached.exe")"
  make_stale_directories
  sync
  add small_second_stale "$(elapsed_ms wine "$WORK/small_cached.exe")"
  stale_swept+="$((20 - $(stale_left))) "
  rm -rf "$CACHE/small"
  sync
  add small_first "$(elapsed_ms wine "$WORK/small_cached.exe")"
  make_stale_lock
  sync
  add small_first_stale_lock "$(elapsed_ms wine "$WORK/small_cached.exe")"
  [ -f "$CACHE/small/$small_hash/.onefile-complete" ] && stale_lock_installed+="yes " || stale_lock_installed+="no "
  for payload in large many chunks; do
    rm -rf "$CACHE/$payload"
    sync
    add "${payload}_first" "$(elapsed_ms wine "$WORK/${payload}_cached.exe")"
    sync
    add "${payload}_second" "$(elapsed_ms wine "$WORK/${payload}_cached.exe")"
    sync
    add "${payload}_fresh" "$(elapsed_ms wine "$WORK/${payload}_fresh.exe")"
  done
done
for payload in large many chunks; do
  kept="$(find "$CACHE/$payload" -mindepth 1 -maxdepth 1 | wc -l)"
  [ "$kept" -eq 2 ] || note "warning: $kept entries in $CACHE/$payload, expected the cache and its lock file"
done
rm -rf "$CACHE" "$UNIX_TEMP"/onefile_4294967293_*

# -------------------------------------------------------------- report ----

small=$(median small_fresh)
printf '| Figure | Cached | Reference | Ratio | Goal | |\n|---|---|---|---|---|---|\n'
describe() {
  case "$1" in
    large) echo "$(( ${#large_args[@]} / 2 + 1 )) files, $((large_bytes / 1000000)) MB" ;;
    many) echo "10,001 files" ;;
    chunks) echo "49 files, 48 of 4 MiB" ;;
  esac
}
for payload in large many; do
  second=$(median "${payload}_second")
  ratio=$(calc "$second / $small")
  verdict=$(awk "BEGIN { print ($ratio <= 1.2) ? \"met\" : \"missed\" }")
  echo "| Second start, $(describe "$payload") | $second ms | small application, fresh: $small ms | $ratio | ≤ 1.2 | $verdict |"
done
for payload in large many chunks; do
  first=$(median "${payload}_first")
  fresh=$(median "${payload}_fresh")
  ratio=$(calc "$first / $fresh")
  verdict=$(awk "BEGIN { print ($ratio <= 1.05) ? \"met\" : \"missed\" }")
  echo "| First start, $(describe "$payload") | $first ms | same payload, fresh: $fresh ms | $ratio | ≤ 1.05 | $verdict |"
done
note "stale directories a cached start removed before it ended, by round: $stale_swept"
stale=$(median small_second_stale)
second=$(median small_second)
ratio=$(calc "$stale / $second")
verdict=$(awk "BEGIN { print ($ratio <= 1.05) ? \"met\" : \"missed\" }")
echo "| Second start, small application, 20 stale run directories swept | $stale ms | same start, none to sweep: $second ms | $ratio | ≤ 1.05 | $verdict |"
note "cache installed by the start that found a stale lock, by round: $stale_lock_installed"
stale_lock=$(median small_first_stale_lock)
first=$(median small_first)
ratio=$(calc "$stale_lock / $first")
verdict=$(awk "BEGIN { print ($ratio <= 1.2) ? \"met\" : \"missed\" }")
echo "| First start, small application, a stale lock file and an abandoned fill | $stale_lock ms | same start, none: $first ms | $ratio | ≤ 1.2 | $verdict |"
ratio=$(calc "$stale_lock / $second")
echo "| First start, small application, a stale lock file and an abandoned fill | $stale_lock ms | second start: $second ms | $ratio | | |"
echo
echo "Medians of $RUNS rounds, level $LEVEL, $(nproc) cores, $(wine --version 2>/dev/null | head -n 1)."
