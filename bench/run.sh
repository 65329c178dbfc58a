#!/usr/bin/env bash
# The benchmarks: builds what they need, measures every figure several times
# with the compared programs taking turns, prints a table of medians and of
# the ratios between programs measured in the same run, and writes the table
# and a plot to docs/benchmarks.md and docs/benchmarks.png.
#
#   bash bench/run.sh
#
# Settings (environment):
#   ONEFILE_BUILD_DIR        the project's build directory (default: build)
#   ONEFILE_BENCH_RUNS       runs of each figure (default 5)
#   ONEFILE_BENCH_WHOLE_RUNS runs of the whole-run figure, short and noisy
#                            (default 15)
#   ONEFILE_BENCH_PACK_RUNS  runs of packing the large payload (default 3)
#   ONEFILE_BENCH_THREADS    compression threads (default: the core count)
#   ONEFILE_BENCH_DOCS       where the report goes (default: docs)
#   ONEFILE_WINEPREFIX       Wine prefix (default: <build>/bench/wine-prefix)
set -euo pipefail
export LC_ALL=C

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ONEFILE_BUILD_DIR:-$ROOT/build}"
BENCH="$BUILD/bench"
WORK="$BENCH/work"
WINBUILD="$BENCH/windows"
WINBIN="$WINBUILD/bin"
DOCS="${ONEFILE_BENCH_DOCS:-$ROOT/docs}"
RUNS="${ONEFILE_BENCH_RUNS:-5}"
WHOLE_RUNS="${ONEFILE_BENCH_WHOLE_RUNS:-15}"
PACK_RUNS="${ONEFILE_BENCH_PACK_RUNS:-3}"
CORES="$(nproc)"
THREADS="${ONEFILE_BENCH_THREADS:-$CORES}"
LEVEL=19
WINE_DLLS=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
PACK="$BUILD/bin/onefile-pack"
ZSTD_EXE="$BUILD/deps/zstd-mingw/bin/zstd.exe"
export ONEFILE_WINEPREFIX="${ONEFILE_WINEPREFIX:-$BENCH/wine-prefix}"

note() { echo "bench: $*" >&2; }
die() { note "$*"; exit 1; }

# ---------------------------------------------------------------- setup ----

"$ROOT/scripts/setup.sh" >&2
# Tools the benchmarks use beyond the build: GNU time for peak memory and
# gnuplot for the plot.
missing=()
[ -x /usr/bin/time ] || missing+=(time)
command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  note "installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
[ -d "$WINE_DLLS" ] || die "no Wine DLLs in $WINE_DLLS (the payloads are made of them)"

# The host packer from the project's build; a first run configures and builds
# everything the way scripts/build.sh does.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  "$ROOT/scripts/build.sh" >&2
fi
cmake --build "$BUILD" --target onefile-pack >&2
[ -x "$ZSTD_EXE" ] || die "no $ZSTD_EXE (scripts/setup.sh makes it)"

GENERATOR=()
command -v ninja >/dev/null && GENERATOR=(-G Ninja)
configure_windows() {
  cmake -S "$ROOT/bench/windows" -B "$WINBUILD" "${GENERATOR[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -Dzstd_DIR="$BUILD/deps/zstd-mingw/lib/cmake/zstd" -DONEFILE_PACK_EXECUTABLE="$PACK" \
    -DONEFILE_BENCH_WORK="$WORK" >/dev/null
}
mkdir -p "$WORK"
rm -f "$WORK"/small.block "$WORK"/large.block
configure_windows
cmake --build "$WINBUILD" --target bench_app bench_noop bench_launch bench_bootstrap >&2
# The C compiler of the Windows build, as CMake found it from the toolchain.
CC="$(sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' "$WINBUILD"/CMakeFiles/*/CMakeCCompiler.cmake | head -n 1)"
[ -x "$CC" ] || die "cannot find the Windows C compiler of $WINBUILD"

source "$ROOT/scripts/wine-env.sh"
wine_start
trap wine_stop EXIT

# Windows form of a Unix path, through Wine's Z: drive.
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }
WIN_TEMP="$(wine cmd /c echo %TEMP% 2>/dev/null </dev/null | tr -d '\r')"
UNIX_TEMP="$(wine winepath.exe -u "$WIN_TEMP" 2>/dev/null </dev/null | tr -d '\r')"
[ -d "$UNIX_TEMP" ] || die "cannot find Wine's temporary directory ($WIN_TEMP)"
# Leftovers of interrupted runs make every lookup in the directory slower.
if [ "$ONEFILE_WINEPREFIX" = "$BENCH/wine-prefix" ]; then
  rm -rf "$UNIX_TEMP"/onefile_* "$UNIX_TEMP"/bench_zstd_out.bin
fi

# ------------------------------------------------------------- helpers ----

declare -A samples
add() { samples[$1]+="$2 "; }
median() {
  printf '%s\n' ${samples[$1]} | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) exit 1; printf "%.12g\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }

# Runs a command with its output discarded and prints its wall time in ms.
elapsed_ms() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 </dev/null || { note "failed: $*"; return 1; }
  local end=$EPOCHREALTIME
  calc "($end - $start) * 1000" 1
}
# Every timed run starts with the file system's earlier writes on disk, so
# one run's write-back does not slow the next.
settle() { sync; }

# The Zstandard frame inside a block: behind the 3-byte magic, before three
# padding bytes and the 8-byte trailer.
extract_frame() {
  local size
  size=$(stat -c %s "$1")
  head -c $((size - 11)) "$1" | tail -c +4 >"$2"
}

# ------------------------------------------------------------ payloads ----

# Like the production build: the main DLL and 14 runtime DLLs, about 14 MB.
SMALL_DLLS=(ucrtbase msvcp140 msvcp140_1 vcruntime140 concrt140 ws2_32 bcrypt version iphlpapi secur32
            winhttp userenv psapi dwmapi)
small_args=()
for name in "${SMALL_DLLS[@]}"; do
  [ -f "$WINE_DLLS/$name.dll" ] || die "missing $WINE_DLLS/$name.dll"
  small_args+=(--add "$WINE_DLLS/$name.dll")
done
# About 190 MB: the main DLL and Wine's DLLs in name order, below lib\.
large_args=()
large_bytes=0
while IFS= read -r file; do
  large_args+=(--add "$file=lib\\$(basename "$file")")
  large_bytes=$((large_bytes + $(stat -c %s "$file")))
  [ "$large_bytes" -lt 190000000 ] || break
done < <(find "$WINE_DLLS" -maxdepth 1 -name '*.dll' -type f | sort)
MAIN_DLL="$WINBIN/bench_app.dll"

# ------------------------------------------------------------- packing ----

note "packing: onefile-pack and zstd -$LEVEL -T$THREADS on the same entry list ($RUNS and $PACK_RUNS runs)"
# pack_round PAYLOAD RUN PACK_ARGUMENTS...: one run of each. The zstd tool
# compresses the entry list that the first run's block holds (the packer
# makes the same block in every run).
pack_round() {
  local payload="$1" run="$2"
  shift 2
  settle
  add "pack_onefile_$payload" "$(elapsed_ms "$PACK" pack --main "$MAIN_DLL" "$@" -o "$WORK/$payload.block" \
    --level "$LEVEL" --threads "$THREADS")"
  if [ "$run" -eq 1 ]; then
    extract_frame "$WORK/$payload.block" "$WORK/$payload.zst"
    zstd -q -d -f "$WORK/$payload.zst" -o "$WORK/$payload.content"
  fi
  settle
  add "pack_zstd_$payload" "$(elapsed_ms zstd -q -"$LEVEL" -T"$THREADS" -f "$WORK/$payload.content" \
    -o "$WORK/$payload.reference.zst")"
}
# Inputs come from the page cache in every run.
cat "$WINE_DLLS"/*.dll >/dev/null
for ((run = 1; run <= RUNS; run++)); do pack_round small "$run" "${small_args[@]}"; done
for ((run = 1; run <= PACK_RUNS; run++)); do pack_round large "$run" "${large_args[@]}"; done
for payload in small large; do
  extract_frame "$WORK/$payload.block" "$WORK/$payload.zst"
  samples[size_onefile_$payload]=$(stat -c %s "$WORK/$payload.block")
  samples[size_zstd_$payload]=$(stat -c %s "$WORK/$payload.reference.zst")
  samples[content_$payload]=$(stat -c %s "$WORK/$payload.content")
  samples[window_$payload]=$("$PACK" list "$WORK/$payload.block" | sed -n 's/^window: *//p')
  samples[entries_$payload]=$("$PACK" list "$WORK/$payload.block" | sed -n 's/^entries: *//p')
done

configure_windows
cmake --build "$WINBUILD" --target bench_small bench_large >&2

# ----------------------------------------------------------- whole run ----

note "whole run: onefile against zstd.exe -d plus a no-op start ($WHOLE_RUNS runs)"
ZSTD_OUT_WIN="$WIN_TEMP\\bench_zstd_out.bin"
ZSTD_OUT="$UNIX_TEMP/bench_zstd_out.bin"
for ((run = 1; run <= WHOLE_RUNS; run++)); do
  for payload in small large; do
    settle
    add "run_onefile_$payload" "$(elapsed_ms wine "$WINBIN/bench_$payload.exe")"
    rm -f "$ZSTD_OUT"
    settle
    add "run_zstd_$payload" "$(elapsed_ms wine "$ZSTD_EXE" -q -d -f "$(winpath "$WORK/$payload.zst")" -o "$ZSTD_OUT_WIN")"
    rm -f "$ZSTD_OUT"
    settle
    add "run_noop_$payload" "$(elapsed_ms wine "$WINBIN/bench_noop.exe")"
  done
done
left="$(find "$UNIX_TEMP" -maxdepth 1 -name 'onefile_*' | wc -l)"
[ "$left" -eq 0 ] || note "warning: $left unpack directories were left in $UNIX_TEMP"

# -------------------------------------------------------------- memory ----

note "memory: parent sampled by bench_launch, child at run_code ($RUNS runs)"
REPORT="$WORK/memory-report.txt"
for ((run = 1; run <= RUNS; run++)); do
  for program in noop small large; do
    exe="$WINBIN/bench_$program.exe"
    rm -f "$REPORT"
    out="$(ONEFILE_BENCH_REPORT="$(winpath "$REPORT")" wine "$WINBIN/bench_launch.exe" "$(winpath "$exe")" \
      2>/dev/null </dev/null | tr -d '\r')"
    [ "$(sed -n 's/^status //p' <<<"$out")" = 0 ] || die "bench_$program.exe failed under bench_launch"
    add "mem_private_$program" "$(sed -n 's/^peak_private //p' <<<"$out")"
    add "mem_peak_$program" "$(sed -n 's/^peak_working_set //p' <<<"$out")"
    label=child
    [ "$program" = noop ] && label=noop
    line="$(tr -d '\r' <"$REPORT" | grep "^$label ")" || die "bench_$program.exe wrote no memory report"
    add "mem_self_private_$program" "$(awk '{ print $4 }' <<<"$line")"
    add "mem_self_peak_$program" "$(awk '{ print $2 }' <<<"$line")"
  done
done

# ----------------------------------------------------------- embedding ----

note "embedding: compiling the generated source of a ~200 MB block ($RUNS runs)"
# All of Wine's DLLs at level 1: a real block of about 200 MB.
"$PACK" pack --main "$MAIN_DLL" --add "$WINE_DLLS=wine" -o "$WORK/embed.block" --level 1 --threads "$THREADS"
"$PACK" embed "$WORK/embed.block" -o "$WORK/embed.c"
samples[embed_block]=$(stat -c %s "$WORK/embed.block")
for ((run = 1; run <= RUNS; run++)); do
  rm -f "$WORK/embed.o"
  settle
  start=$EPOCHREALTIME
  /usr/bin/time -f '%M' -o "$WORK/embed.time" "$CC" -c "$WORK/embed.c" -o "$WORK/embed.o"
  end=$EPOCHREALTIME
  add embed_ms "$(calc "($end - $start) * 1000" 1)"
  add embed_kib "$(tail -n 1 "$WORK/embed.time")"
done
rm -f "$WORK/embed.o"

# ---------------------------------------------------------------- size ----

samples[bootstrap_bytes]=$(stat -c %s "$WINBIN/bench_bootstrap.exe")

# -------------------------------------------------------------- report ----

MiB=1048576
rows=()      # markdown table rows
plot=()      # "label value" lines: measured divided by the goal's limit
# "window + 1.25 MiB" or "window − 3.50 MiB"
against_window() { awk -v x="$1" 'BEGIN { if (x < 0) printf "window − %.2f MiB", -x; else printf "window + %.2f MiB", x }'; }
verdict() { awk "BEGIN { exit !($1) }" && echo met || echo missed; }
row() { rows+=("| $1 | $2 | $3 | $4 | $5 | $6 |"); }
plot_point() { plot+=("\"$1\" $2"); }

describe() {
  case "$1" in
    small) echo "${samples[entries_small]} files, $(calc "${samples[content_small]} / 1e6" 1) MB" ;;
    large) echo "${samples[entries_large]} files, $(calc "${samples[content_large]} / 1e6" 1) MB" ;;
  esac
}

for payload in small large; do
  onefile=$(median "run_onefile_$payload")
  zstd_ms=$(median "run_zstd_$payload")
  noop=$(median "run_noop_$payload")
  ratio=$(calc "$onefile / ($zstd_ms + $noop)")
  row "1. Whole run, $(describe $payload)" "$onefile ms" "zstd.exe -d $zstd_ms ms + no-op start $noop ms" \
    "$ratio" "≤ 1.2" "$(verdict "$ratio <= 1.2")"
  plot_point "run $payload" "$(calc "$ratio / 1.2")"
done
for payload in small large; do
  onefile=$(median "pack_onefile_$payload")
  zstd_ms=$(median "pack_zstd_$payload")
  ratio=$(calc "$onefile / $zstd_ms")
  row "2. Packing time, $(describe $payload)" "$(calc "$onefile / 1000" 2) s" \
    "zstd -$LEVEL -T$THREADS $(calc "$zstd_ms / 1000" 2) s" "$ratio" "≤ 1.05" "$(verdict "$ratio <= 1.05")"
  plot_point "pack time $payload" "$(calc "$ratio / 1.05")"
  size_ratio=$(calc "${samples[size_onefile_$payload]} / ${samples[size_zstd_$payload]}" 4)
  row "2. Packed size, $(describe $payload)" "${samples[size_onefile_$payload]} B" \
    "${samples[size_zstd_$payload]} B" "$size_ratio" "≤ 1.01" "$(verdict "$size_ratio <= 1.01")"
  plot_point "pack size $payload" "$(calc "$size_ratio / 1.01")"
done
embed_ms=$(median embed_ms)
embed_mib=$(calc "$(median embed_kib) / 1024" 1)
embed_mb=$(calc "${samples[embed_block]} / 1e6" 1)
speed=$(calc "${samples[embed_block]} / 1e6 / ($embed_ms / 1000)" 0)
row "3. Embedding: compile speed, $embed_mb MB block" "$speed MB/s ($embed_ms ms)" "" "" "≥ 200 MB/s" \
  "$(verdict "$speed >= 200")"
plot_point "embed speed" "$(calc "200 / $speed")"
row "3. Embedding: peak compiler memory" "$embed_mib MiB ($(calc "$(median embed_kib) * 1024 / 1e6" 1) MB)" \
  "block $(calc "${samples[embed_block]} / $MiB" 1) MiB" "" "≤ 200 MB" \
  "$(verdict "$(median embed_kib) * 1024 <= 200e6")"
plot_point "embed memory" "$(calc "$(median embed_kib) * 1024 / 200e6")"
noop_private=$(median mem_private_noop)
noop_self_private=$(median mem_self_private_noop)
noop_peak=$(median mem_peak_noop)
noop_self_peak=$(median mem_self_peak_noop)
for payload in small large; do
  window=${samples[window_$payload]}
  over=$(calc "($(median "mem_private_$payload") - $noop_private - $window) / $MiB" 2)
  row "4. Parent private memory − no-op, $(describe $payload)" \
    "$(calc "($(median "mem_private_$payload") - $noop_private) / $MiB" 2) MiB" \
    "window $(calc "$window / $MiB" 2) MiB" "$(against_window "$over")" "≤ window + 4 MiB" "$(verdict "$over <= 4")"
  plot_point "parent $payload" "$(calc "($(median "mem_private_$payload") - $noop_private) / ($window + 4 * $MiB)")"
  row "4. Parent peak working set − no-op (incl. mapped block)" \
    "$(calc "($(median "mem_peak_$payload") - $noop_peak) / $MiB" 2) MiB" \
    "block $(calc "${samples[size_onefile_$payload]} / $MiB" 2) MiB" "" "" ""
  child_over=$(calc "($(median "mem_self_private_$payload") - $noop_self_private - $window) / $MiB" 2)
  row "4. Child private memory − no-op, at run_code" \
    "$(calc "($(median "mem_self_private_$payload") - $noop_self_private) / $MiB" 2) MiB" \
    "window $(calc "$window / $MiB" 2) MiB" "$(against_window "$child_over")" "≤ window + 4 MiB" \
    "$(verdict "$child_over <= 4")"
  plot_point "child $payload" \
    "$(calc "($(median "mem_self_private_$payload") - $noop_self_private) / ($window + 4 * $MiB)")"
  row "4. Child peak working set − no-op, at run_code" \
    "$(calc "($(median "mem_self_peak_$payload") - $noop_self_peak) / $MiB" 2) MiB" "" "" "" ""
done
bytes=${samples[bootstrap_bytes]}
row "5. Bootstrap executable without payload, stripped" "$bytes B ($(calc "$bytes / 1024" 1) KiB)" "" "" \
  "≤ 160 KiB" "$(verdict "$bytes <= 160 * 1024")"
plot_point "bootstrap size" "$(calc "$bytes / (160 * 1024)")"

TABLE="| Figure | onefile | Reference | Ratio | Goal | |
|---|---|---|---|---|---|
$(printf '%s\n' "${rows[@]}")"

CPU="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
MACHINE="$CORES cores ($CPU), $(free -g | awk '/^Mem:/ { print $2 }') GB RAM, Linux $(uname -r), $(wine --version 2>/dev/null | head -n 1), zstd $(zstd -V | sed -n 's/.* v\([0-9.]*\),.*/\1/p')"
SETTINGS="$RUNS runs per figure ($WHOLE_RUNS of the whole run, $PACK_RUNS of packing the large payload), level $LEVEL, $THREADS threads"

echo
echo "$TABLE"
echo
echo "Machine: $MACHINE"
echo "Settings: $SETTINGS"

# The plot: every figure as measured ÷ the goal's limit (1 is the limit;
# for the compile speed, a lower bound, the goal divided by the measured).
mkdir -p "$DOCS"
PLOT_DATA="$WORK/plot.dat"
printf '%s\n' "${plot[@]}" >"$PLOT_DATA"
gnuplot <<EOF
set terminal pngcairo size 960,560 font "sans,10"
set output "$DOCS/benchmarks.png"
set title "onefile benchmarks: each figure against its goal (at most 1 = goal met)"
set style fill solid 0.85 border -1
set boxwidth 0.6
set offsets 0.6, 0.6, 0, 0
set rmargin 10
set yrange [0:*]
set ylabel "measured / goal limit"
set xtics rotate by -35 left nomirror
set grid ytics
set key off
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2 linewidth 2 linecolor rgb "#404040"
plot "$PLOT_DATA" using 0:2:(\$2 > 1 ? 0xc03030 : 0x3070b0):xtic(1) with boxes linecolor rgb variable
EOF

TEMPLATE="$ROOT/bench/benchmarks.md.in"
awk -v table="$TABLE" -v machine="$MACHINE" -v settings="$SETTINGS" -v date="$(date -u +%Y-%m-%d)" '
  { gsub(/@MACHINE@/, machine); gsub(/@SETTINGS@/, settings); gsub(/@DATE@/, date) }
  /^@TABLE@$/ { print table; next }
  { print }' "$TEMPLATE" >"$DOCS/benchmarks.md"
note "wrote $DOCS/benchmarks.md and $DOCS/benchmarks.png"
