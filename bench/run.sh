#!/usr/bin/env bash
# The benchmarks: builds what they need, measures every figure side by side
# with a reference that does the same work, and writes a report with the
# goals and a plot.
#
#   bash bench/run.sh           all figures, several minutes; the report goes
#                               to docs/benchmarks.md and docs/benchmarks.png
#   bash bench/run.sh --quick   fewer rounds, no zstd references for the
#                               large payload; a few minutes; the report goes
#                               to build/bench/quick/
#
# How a figure is measured: a warm-up round, then rounds in which onefile and
# its reference take turns (the order swaps every round, so a drift of the
# machine's load hits both), each run after a sync. The tables give medians
# with the smallest and largest run, and ratios of the medians.
#
# Settings (environment):
#   ONEFILE_BUILD_DIR          the project's build directory (default: build)
#   ONEFILE_BENCH_ROUNDS       rounds of the short figures (default 11, quick 5)
#   ONEFILE_BENCH_LONG_ROUNDS  rounds of the 10,000-file figure (default 5,
#                              quick 3)
#   ONEFILE_BENCH_PACK_ROUNDS  rounds of packing (default 3, quick 1)
#   ONEFILE_BENCH_WARMUPS      warm-up rounds before each figure (default 1)
#   ONEFILE_BENCH_THREADS      compression threads (default: the core count)
#   ONEFILE_BENCH_DOCS         where the report goes
#   ONEFILE_WINEPREFIX         Wine prefix (default: <build>/bench/wine-prefix)
set -euo pipefail
export LC_ALL=C

QUICK=0
case "${1:-}" in
  "") ;;
  --quick) QUICK=1 ;;
  -h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
  *) echo "usage: bash bench/run.sh [--quick]" >&2; exit 2 ;;
esac

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ONEFILE_BUILD_DIR:-$ROOT/build}"
BENCH="$BUILD/bench"
WORK="$BENCH/work"
WINBUILD="$BENCH/windows"
WINBIN="$WINBUILD/bin"
if [ "$QUICK" -eq 1 ]; then
  DOCS="${ONEFILE_BENCH_DOCS:-$BENCH/quick}"
  ROUNDS="${ONEFILE_BENCH_ROUNDS:-5}"
  LONG_ROUNDS="${ONEFILE_BENCH_LONG_ROUNDS:-3}"
  PACK_ROUNDS="${ONEFILE_BENCH_PACK_ROUNDS:-1}"
else
  DOCS="${ONEFILE_BENCH_DOCS:-$ROOT/docs}"
  ROUNDS="${ONEFILE_BENCH_ROUNDS:-11}"
  LONG_ROUNDS="${ONEFILE_BENCH_LONG_ROUNDS:-5}"
  PACK_ROUNDS="${ONEFILE_BENCH_PACK_ROUNDS:-3}"
fi
WARMUPS="${ONEFILE_BENCH_WARMUPS:-1}"
CORES="$(nproc)"
THREADS="${ONEFILE_BENCH_THREADS:-$CORES}"
LEVEL=19
LONG_WINDOW=27
WINE_DLLS=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
PACK="$BUILD/bin/onefile-pack"
ZSTD_EXE="$BUILD/deps/zstd-mingw/bin/zstd.exe"
export ONEFILE_WINEPREFIX="${ONEFILE_WINEPREFIX:-$BENCH/wine-prefix}"

note() { echo "bench: $*" >&2; }
die() { note "$*"; exit 1; }

# ---------------------------------------------------------------- setup ----

"$ROOT/scripts/setup.sh" >&2
# Tools the benchmarks use beyond the build: GNU time for the compiler's
# peak memory and gnuplot for the plot.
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
rm -f "$WORK"/*.block
configure_windows
cmake --build "$WINBUILD" --target bench_app bench_noop bench_launch bench_writer bench_phases bench_tool \
  bench_tool_dll bench_tool_windowed bench_bootstrap bench_bootstrap_windowed >&2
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
  rm -rf "$UNIX_TEMP"/onefile_* "$UNIX_TEMP"/bench_writer_* "$UNIX_TEMP"/bench_zstd_out.bin
fi

# ------------------------------------------------------------- helpers ----

declare -A samples
add() { samples[$1]+="$2 "; }
# median KEY, minimum KEY, maximum KEY: of the samples recorded under KEY.
sorted() { printf '%s\n' ${samples[$1]} | sort -g; }
median() {
  sorted "$1" |
    awk '{ v[NR] = $1 } END { if (NR == 0) exit 1; printf "%.12g\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
minimum() { sorted "$1" | head -n 1; }
maximum() { sorted "$1" | tail -n 1; }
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

# pair KEY A B ROUNDS: the warm-ups, then ROUNDS rounds in which the shell
# functions A and B take turns, A first in odd rounds and B first in even
# ones. Each records its own samples under KEY.a and KEY.b.
pair() {
  local key="$1" a="$2" b="$3" rounds="$4" round
  for ((round = 1; round <= WARMUPS; round++)); do
    "$a" "$key.warmup"
    "$b" "$key.warmup"
  done
  for ((round = 1; round <= rounds; round++)); do
    if ((round % 2)); then
      "$a" "$key.a"
      "$b" "$key.b"
    else
      "$b" "$key.b"
      "$a" "$key.a"
    fi
  done
}

# The Zstandard frame inside a block: behind the 3-byte magic, before three
# padding bytes and the 8-byte trailer.
extract_frame() {
  local size
  size=$(stat -c %s "$1")
  head -c $((size - 11)) "$1" | tail -c +4 >"$2"
}

# ------------------------------------------------------------ payloads ----

MAIN_DLL="$WINBIN/bench_app.dll"
dll_args() {
  local name
  for name in "$@"; do
    [ -f "$WINE_DLLS/$name.dll" ] || die "missing $WINE_DLLS/$name.dll"
    printf '%s\0' --add "$WINE_DLLS/$name.dll"
  done
}
# About 1 MB: the main DLL and six small runtime DLLs.
mapfile -d '' tiny_args < <(dll_args vcruntime140 vcruntime140_1 msvcp140_1 msvcp140_2 userenv bcrypt)
# Like a production build: the main DLL and 14 runtime DLLs, about 14 MB.
mapfile -d '' small_args < <(dll_args ucrtbase msvcp140 msvcp140_1 vcruntime140 concrt140 ws2_32 bcrypt version \
  iphlpapi secur32 winhttp userenv psapi dwmapi)
# About 190 MB: the main DLL and Wine's DLLs in name order, below lib\.
large_args=()
large_bytes=0
while IFS= read -r file; do
  large_args+=(--add "$file=lib\\$(basename "$file")")
  large_bytes=$((large_bytes + $(stat -c %s "$file")))
  [ "$large_bytes" -lt 190000000 ] || break
done < <(find "$WINE_DLLS" -maxdepth 1 -name '*.dll' -type f | sort)
# Many small files in 50 directories, cut from Wine's DLLs.
FILE_COUNTS=(100 1000 10000)
for count in "${FILE_COUNTS[@]}"; do
  tree="$WORK/tree$count"
  rm -rf "$tree"
  find "$WINE_DLLS" -maxdepth 1 -name '*.dll' -type f | sort | perl "$ROOT/bench/make_files.pl" "$tree" "$count"
done

# pack_block PAYLOAD ARGUMENTS...: the payload's block, its frame and the
# decoded entry list, in $WORK.
pack_block() {
  local payload="$1"
  shift
  "$PACK" pack "$@" -o "$WORK/$payload.block" --level "$LEVEL" --threads "$THREADS" >/dev/null
  extract_frame "$WORK/$payload.block" "$WORK/$payload.zst"
  zstd -q -d -f "$WORK/$payload.zst" -o "$WORK/$payload.content"
  samples[content_$payload]=$(stat -c %s "$WORK/$payload.content")
  samples[size_onefile_$payload]=$(stat -c %s "$WORK/$payload.block")
  samples[window_$payload]=$("$PACK" list "$WORK/$payload.block" | sed -n 's/^window: *//p')
  samples[entries_$payload]=$("$PACK" list "$WORK/$payload.block" | sed -n 's/^entries: *//p')
}
payload_args() {
  case "$1" in
    tiny) printf '%s\0' --main "$MAIN_DLL" "${tiny_args[@]}" ;;
    small) printf '%s\0' --main "$MAIN_DLL" "${small_args[@]}" ;;
    large) printf '%s\0' --main "$MAIN_DLL" "${large_args[@]}" ;;
    files*) printf '%s\0' --main "$MAIN_DLL" --add "$WORK/tree${1#files}=data" ;;
    tool) printf '%s\0' --main "$WINBIN/bench_tool.dll" ;;
  esac
}
# "15 files, 14.3 MB", "1 file, 0.6 MB"
describe() {
  local files=${samples[entries_$1]}
  [ "$files" -ge 1000 ] && files="$(printf '%d,%03d' $((files / 1000)) $((files % 1000)))"
  local noun=files
  [ "$files" = 1 ] && noun=file
  echo "$files $noun, $(calc "${samples[content_$1]} / 1e6" 1) MB"
}

# ------------------------------------------------------------- packing ----

PACKED=(small files10000 large)
PACK_REFERENCED=(small files10000 large)
[ "$QUICK" -eq 1 ] && PACK_REFERENCED=(small files10000)
note "packing: onefile-pack against zstd -$LEVEL -T$THREADS and zstd -$LEVEL --long=$LONG_WINDOW -T$THREADS ($PACK_ROUNDS rounds)"
# Inputs come from the page cache in every run.
cat "$WINE_DLLS"/*.dll >/dev/null
for payload in "${PACKED[@]}"; do
  mapfile -d '' args < <(payload_args "$payload")
  pack_block "$payload" "${args[@]}"
done
# The zstd tool compresses the entry list that the block holds: the same
# bytes. The packer makes the same block in every run.
time_pack_onefile() {
  settle
  add "$1" "$(elapsed_ms "$PACK" pack "${args[@]}" -o "$WORK/$payload.block" --level "$LEVEL" --threads "$THREADS")"
}
time_pack_zstd() {
  settle
  add "$1" "$(elapsed_ms zstd -q -"$LEVEL" -T"$THREADS" -f "$WORK/$payload.content" -o "$WORK/$payload.zstd.zst")"
}
time_pack_zstd_long() {
  settle
  add "$1" "$(elapsed_ms zstd -q -"$LEVEL" --long="$LONG_WINDOW" -T"$THREADS" -f "$WORK/$payload.content" \
    -o "$WORK/$payload.long.zst")"
}
for payload in "${PACK_REFERENCED[@]}"; do
  mapfile -d '' args < <(payload_args "$payload")
  # Three programs: onefile against each reference in turn, both pairs in
  # the same rounds.
  for ((round = 1; round <= PACK_ROUNDS; round++)); do
    if ((round % 2)); then
      time_pack_onefile "pack.$payload.a"; time_pack_zstd "pack.$payload.b"; time_pack_zstd_long "pack.$payload.long"
    else
      time_pack_zstd_long "pack.$payload.long"; time_pack_zstd "pack.$payload.b"; time_pack_onefile "pack.$payload.a"
    fi
  done
  [ "$(stat -c %s "$WORK/$payload.block")" = "${samples[size_onefile_$payload]}" ] ||
    die "onefile-pack made blocks of different sizes from the same input"
  samples[size_zstd_$payload]=$(stat -c %s "$WORK/$payload.zstd.zst")
  samples[size_long_$payload]=$(stat -c %s "$WORK/$payload.long.zst")
  rm -f "$WORK/$payload.zstd.zst" "$WORK/$payload.long.zst"
done

for payload in tiny files100 files1000 tool; do
  mapfile -d '' args < <(payload_args "$payload")
  pack_block "$payload" "${args[@]}"
done
configure_windows
cmake --build "$WINBUILD" --target onefile_tiny onefile_small onefile_large onefile_files100 onefile_files1000 \
  onefile_files10000 onefile_tool onefile_tool_windowed >&2

# ------------------------------------------------------- start overhead ----

note "start: a small program, plain and as a onefile executable ($ROUNDS rounds)"
run_tool_onefile() { settle; add "$1" "$(elapsed_ms wine "$WINBIN/onefile_tool.exe" -V)"; }
run_tool_plain() { settle; add "$1" "$(elapsed_ms wine "$WINBIN/bench_tool.exe" -V)"; }
pair start run_tool_onefile run_tool_plain "$ROUNDS"
samples[tool_bytes]=$(stat -c %s "$WINBIN/bench_tool.exe")

# The same program windowed: the windowed bootstrap against the program
# built plain for the GUI subsystem. Its overhead is set against the console
# bootstrap's, taken in the same rounds: the four starts of a round follow
# each other.
note "start: the same program windowed, plain and as a onefile executable ($ROUNDS rounds)"
run_windowed_onefile() { settle; add "$1" "$(elapsed_ms wine "$WINBIN/onefile_tool_windowed.exe" -V)"; }
run_windowed_plain() { settle; add "$1" "$(elapsed_ms wine "$WINBIN/bench_tool_windowed.exe" -V)"; }
run_both_onefile() { run_tool_onefile "$1.console"; run_windowed_onefile "$1.windowed"; }
run_both_plain() { run_tool_plain "$1.console"; run_windowed_plain "$1.windowed"; }
pair start_kinds run_both_onefile run_both_plain "$ROUNDS"

# ------------------------------------------------------------ whole run ----

note "whole run: onefile against zstd.exe -d + a no-op start + deleting the output ($ROUNDS rounds)"
ZSTD_OUT_WIN="$WIN_TEMP\\bench_zstd_out.bin"
ZSTD_OUT="$UNIX_TEMP/bench_zstd_out.bin"
run_onefile() { settle; add "$1" "$(elapsed_ms wine "$WINBIN/onefile_$payload.exe")"; }
# The reference's three parts, each on the clock; its sample is their sum.
# Like onefile's run it deletes what it wrote before the sync of the next
# run, while the file's pages may still wait for write-back.
run_reference() {
  local decode noop delete
  settle
  decode=$(elapsed_ms wine "$ZSTD_EXE" -q -d -f "$(winpath "$WORK/$payload.zst")" -o "$ZSTD_OUT_WIN")
  noop=$(elapsed_ms wine "$WINBIN/bench_noop.exe")
  delete=$(elapsed_ms rm "$ZSTD_OUT")
  add "$1" "$(calc "$decode + $noop + $delete" 1)"
  add "$1.decode" "$decode"
  add "$1.noop" "$noop"
  add "$1.delete" "$delete"
}
for payload in tiny small large; do
  pair "run.$payload" run_onefile run_reference "$ROUNDS"
done
left="$(find "$UNIX_TEMP" -maxdepth 1 -name 'onefile_*' | wc -l)"
[ "$left" -eq 0 ] || note "warning: $left unpack directories were left in $UNIX_TEMP"

# ------------------------------------------------------------ many files ----

note "many files: onefile against a minimal writer ($ROUNDS rounds, $LONG_ROUNDS for 10,000 files)"
run_writer() {
  local out
  settle
  local start=$EPOCHREALTIME
  out="$(wine "$WINBIN/bench_writer.exe" "$(winpath "$WORK/$payload.content")" 2>&1 </dev/null | tr -d '\r')" ||
    die "bench_writer failed: $out"
  local end=$EPOCHREALTIME
  add "$1" "$(calc "($end - $start) * 1000" 1)"
  local phase
  for phase in create_directories write_files delete; do
    add "$1.$phase" "$(sed -n "s/^${phase}_ms //p" <<<"$out")"
  done
}
for count in "${FILE_COUNTS[@]}"; do
  payload="files$count"
  rounds=$ROUNDS
  [ "$count" -ge 10000 ] && rounds=$LONG_ROUNDS
  pair "many.$payload" run_onefile run_writer "$rounds"
done

# -------------------------------------------------------------- phases ----

note "phases: shell32, a process start and decoding, one at a time ($ROUNDS runs)"
phase_run() {
  local key="$1" out name value
  shift
  settle
  out="$(wine "$WINBIN/bench_phases.exe" "$@" 2>&1 </dev/null | tr -d '\r')" || die "bench_phases $* failed: $out"
  while read -r name value; do
    add "$key.$name" "$value"
  done <<<"$out"
}
for ((round = 1; round <= ROUNDS + WARMUPS; round++)); do
  prefix=phase
  ((round <= WARMUPS)) && prefix=warmup
  phase_run "$prefix.shell32" shell32
  phase_run "$prefix.start" start "$(winpath "$WINBIN/bench_noop.exe")"
  for payload in tool tiny small large; do
    phase_run "$prefix.decode.$payload" decode "$(winpath "$WORK/$payload.zst")"
  done
done
# Which DLLs each process of a start loads, from Wine's module trace: the
# first process is the parent, the second the child. Only processes of the
# program itself count (the first module a process loads is its
# executable): Wine may start its own (the desktop, services) meanwhile.
loaded_dlls() {
  local program
  program="$(basename "$1")"
  program="${program%.exe}"
  WINEDEBUG=+pid,+loaddll wine "$@" 2>&1 >/dev/null </dev/null | tr -d '\r' |
    sed -n 's/^\([0-9a-f]*\):.*:loaddll:.* Loaded L"\(.*\)" at .*/\1 \2/p' |
    awk -v program="$program" '
         { n = split(substr($0, index($0, " ") + 1), parts, /\\\\/); name = tolower(parts[n]); sub(/\.(dll|exe)$/, "", name)
           if (!($1 in first)) first[$1] = name
           if (first[$1] != tolower(program)) next
           if (!($1 in order)) { order[$1] = ++processes }
           list[order[$1]] = list[order[$1]] (count[order[$1]]++ ? ", " : "") name }
         END { for (i = 1; i <= processes; i++) print count[i] " (" list[i] ")" }'
}
mapfile -t onefile_dlls < <(loaded_dlls "$WINBIN/onefile_tool.exe" -V)
mapfile -t plain_dlls < <(loaded_dlls "$WINBIN/bench_tool.exe" -V)
[ "${#onefile_dlls[@]}" -eq 2 ] && [ "${#plain_dlls[@]}" -eq 1 ] || die "cannot read Wine's module trace"

# -------------------------------------------------------------- memory ----

note "memory: parent sampled by bench_launch, child at run_code ($ROUNDS runs)"
REPORT="$WORK/memory-report.txt"
for ((run = 1; run <= ROUNDS; run++)); do
  for program in bench_noop onefile_small onefile_large; do
    rm -f "$REPORT"
    out="$(ONEFILE_BENCH_REPORT="$(winpath "$REPORT")" wine "$WINBIN/bench_launch.exe" \
      "$(winpath "$WINBIN/$program.exe")" 2>/dev/null </dev/null | tr -d '\r')"
    [ "$(sed -n 's/^status //p' <<<"$out")" = 0 ] || die "$program.exe failed under bench_launch"
    add "mem_private_$program" "$(sed -n 's/^peak_private //p' <<<"$out")"
    label=child
    [ "$program" = bench_noop ] && label=noop
    line="$(tr -d '\r' <"$REPORT" | grep "^$label ")" || die "$program.exe wrote no memory report"
    add "mem_self_private_$program" "$(awk '{ print $4 }' <<<"$line")"
  done
done

# ----------------------------------------------------------- embedding ----

EMBED_RUNS=$(((ROUNDS + 1) / 2))
note "embedding: compiling the generated source of a ~200 MB block ($EMBED_RUNS runs)"
# All of Wine's DLLs at level 1: a real block of about 200 MB.
"$PACK" pack --main "$MAIN_DLL" --add "$WINE_DLLS=wine" -o "$WORK/embed.block" --level 1 --threads "$THREADS" \
  >/dev/null
"$PACK" embed "$WORK/embed.block" -o "$WORK/embed.c"
samples[embed_block]=$(stat -c %s "$WORK/embed.block")
for ((run = 1; run <= EMBED_RUNS; run++)); do
  rm -f "$WORK/embed.o"
  settle
  start=$EPOCHREALTIME
  /usr/bin/time -f '%M' -o "$WORK/embed.time" "$CC" -c "$WORK/embed.c" -o "$WORK/embed.o"
  end=$EPOCHREALTIME
  add embed_ms "$(calc "($end - $start) * 1000" 1)"
  add embed_kib "$(tail -n 1 "$WORK/embed.time")"
done
rm -f "$WORK/embed.o" "$WORK/embed.c" "$WORK/embed.block"
samples[bootstrap_bytes]=$(stat -c %s "$WINBIN/bench_bootstrap.exe")
samples[windowed_bootstrap_bytes]=$(stat -c %s "$WINBIN/bench_bootstrap_windowed.exe")

# -------------------------------------------------------------- report ----

MiB=1048576
goals=()     # rows of the goals table
details=()   # rows of the packing table
phases=()    # rows of the phases table
verdict() { awk "BEGIN { exit !($1) }" && echo met || echo missed; }
# spread KEY: "130 ms (125–140)"
spread() { echo "$(median "$1") ms ($(minimum "$1")–$(maximum "$1"))"; }
goal_row() { goals+=("| $1 | $2 | $3 | $4 | $5 | $6 |"); }

onefile=$(median start.a)
plain=$(median start.b)
overhead=$(calc "$onefile - $plain" 1)
goal_row "Start overhead: bench_tool -V ($(calc "${samples[tool_bytes]} / 1e6" 2) MB program)" "$(spread start.a)" \
  "built plain: $(spread start.b)" "+$overhead ms ($(calc "$onefile / $plain" 2)×)" "≤ +40 ms" \
  "$(verdict "$overhead <= 40")"
console_overhead=$(calc "$(median start_kinds.a.console) - $(median start_kinds.b.console)" 1)
windowed_overhead=$(calc "$(median start_kinds.a.windowed) - $(median start_kinds.b.windowed)" 1)
overhead_ratio=$(calc "$windowed_overhead / $console_overhead" 2)
goal_row "Start overhead, windowed: bench_tool -V built windowed" "$(spread start_kinds.a.windowed)" \
  "built plain, windowed: $(spread start_kinds.b.windowed)" \
  "+$windowed_overhead ms, $overhead_ratio× the console bootstrap's +$console_overhead ms (same rounds)" \
  "≤ 1.05× the console's" "$(verdict "$windowed_overhead <= 1.05 * $console_overhead")"
for payload in tiny small large; do
  ratio=$(calc "$(median "run.$payload.a") / $(median "run.$payload.b")")
  goal_row "Whole run, $(describe "$payload")" "$(spread "run.$payload.a")" \
    "$(spread "run.$payload.b"): zstd.exe -d $(median "run.$payload.b.decode") + no-op $(median "run.$payload.b.noop") + delete $(median "run.$payload.b.delete")" \
    "$ratio" "≤ 1.10" "$(verdict "$ratio <= 1.10")"
done
for count in "${FILE_COUNTS[@]}"; do
  payload="files$count"
  ratio=$(calc "$(median "many.$payload.a") / $(median "many.$payload.b")")
  goal="" met=""
  if [ "$count" -eq 10000 ]; then goal="≤ 0.8" met="$(verdict "$ratio <= 0.8")"; fi
  goal_row "Many files: $(describe "$payload") in 50 directories" "$(spread "many.$payload.a")" \
    "minimal writer: $(spread "many.$payload.b")" "$ratio" "$goal" "$met"
done
for payload in "${PACK_REFERENCED[@]}"; do
  time_ratio=$(calc "$(median "pack.$payload.a") / $(median "pack.$payload.b")")
  goal_row "Packing time, $(describe "$payload")" "$(calc "$(median "pack.$payload.a") / 1000" 2) s" \
    "zstd -$LEVEL -T$THREADS: $(calc "$(median "pack.$payload.b") / 1000" 2) s" "$time_ratio" "≤ 1" \
    "$(verdict "$time_ratio <= 1")"
  size_ratio=$(calc "${samples[size_onefile_$payload]} / ${samples[size_long_$payload]}" 4)
  goal_row "Packed size, $(describe "$payload")" "${samples[size_onefile_$payload]} B" \
    "zstd -$LEVEL --long=$LONG_WINDOW: ${samples[size_long_$payload]} B" "$size_ratio" "≤ 1" \
    "$(verdict "$size_ratio <= 1")"
  details+=("| $(describe "$payload") | ${samples[size_onefile_$payload]} B, $(calc "$(median "pack.$payload.a") / 1000" 2) s ($(calc "$(minimum "pack.$payload.a") / 1000" 2)–$(calc "$(maximum "pack.$payload.a") / 1000" 2)) | ${samples[size_zstd_$payload]} B, $(calc "$(median "pack.$payload.b") / 1000" 2) s ($(calc "$(minimum "pack.$payload.b") / 1000" 2)–$(calc "$(maximum "pack.$payload.b") / 1000" 2)) | ${samples[size_long_$payload]} B, $(calc "$(median "pack.$payload.long") / 1000" 2) s ($(calc "$(minimum "pack.$payload.long") / 1000" 2)–$(calc "$(maximum "pack.$payload.long") / 1000" 2)) |")
done
noop_private=$(median mem_private_bench_noop)
noop_self_private=$(median mem_self_private_bench_noop)
for payload in small large; do
  window=${samples[window_$payload]}
  parent=$(calc "($(median "mem_private_onefile_$payload") - $noop_private) / $MiB" 2)
  goal_row "Parent peak private memory − no-op, $(describe "$payload")" "$parent MiB" \
    "window $(calc "$window / $MiB" 2) MiB" "window + $(calc "$parent - $window / $MiB" 2) MiB" \
    "≤ window + 4 MiB" "$(verdict "$parent - $window / $MiB <= 4")"
  child=$(calc "($(median "mem_self_private_onefile_$payload") - $noop_self_private) / $MiB" 2)
  goal_row "Child private memory − no-op at run_code, $(describe "$payload")" "$child MiB" "" "" "< 1 MiB" \
    "$(verdict "$child < 1")"
done
embed_ms=$(median embed_ms)
speed=$(calc "${samples[embed_block]} / 1e6 / ($embed_ms / 1000)" 0)
goal_row "Embedding: compiling the source of a $(calc "${samples[embed_block]} / 1e6" 1) MB block" \
  "$speed MB/s ($embed_ms ms)" "" "" "≥ 200 MB/s" "$(verdict "$speed >= 200")"
embed_mb=$(calc "$(median embed_kib) * 1024 / 1e6" 1)
goal_row "Embedding: peak compiler memory" "$embed_mb MB" "" "" "≤ 200 MB" "$(verdict "$embed_mb <= 200")"
bytes=${samples[bootstrap_bytes]}
goal_row "Bootstrap executable without payload, stripped" "$bytes B ($(calc "$bytes / 1024" 1) KiB)" "" "" \
  "≤ 160 KiB" "$(verdict "$bytes <= 160 * 1024")"
windowed_bytes=${samples[windowed_bootstrap_bytes]}
goal_row "Windowed bootstrap executable without payload, stripped" \
  "$windowed_bytes B ($(calc "$windowed_bytes / 1024" 1) KiB)" "console: $bytes B" \
  "+$(calc "($windowed_bytes - $bytes) / 1024" 1) KiB" "" ""

# phase_row LABEL KEY [NOTE]: one measured step, median and spread in ms.
phase_row() { phases+=("| $1 | $(calc "$(median "$2")" 1) | $(calc "$(minimum "$2")" 1)–$(calc "$(maximum "$2")" 1) | ${3:-} |"); }
phase_row "Loading shell32.dll (LoadLibraryExW, system directory)" phase.shell32.shell32_load_ms \
  "what a path template with {HOME} or {CACHE_DIR} costs first"
phase_row "SHGetFolderPathW(CSIDL_PROFILE) once loaded" phase.shell32.home_ms "{HOME}"
phase_row "CommandLineToArgvW once loaded" phase.shell32.split_ms "replaced by the bootstrap's own splitter"
phase_row "CreateProcessW of a no-op program" phase.start.create_ms "the child's start, as the parent sees it"
phase_row "From CreateProcessW's return to the no-op program's exit" phase.start.exit_ms ""
phase_row "Decoding the frame of bench_tool ($(describe tool)), 128 KiB buffer" phase.decode.tool.decode_ms ""
for payload in tiny small large; do
  phase_row "Decoding the frame, $(describe "$payload"), 128 KiB buffer" "phase.decode.$payload.decode_ms" \
    "of a whole run of $(median "run.$payload.a") ms"
done
for count in "${FILE_COUNTS[@]}"; do
  payload="files$count"
  phase_row "Minimal writer, $(describe "$payload"): creating 50 directories" \
    "many.$payload.b.create_directories" ""
  phase_row "Minimal writer, $(describe "$payload"): creating, writing, closing the files" \
    "many.$payload.b.write_files" ""
  phase_row "Minimal writer, $(describe "$payload"): deleting files and directories" "many.$payload.b.delete" \
    "of its whole run of $(median "many.$payload.b") ms"
done

# The start overhead, taken apart with the single steps' medians. shell32
# counts only when the module trace shows the parent loading it.
shell32_ms=0
shell32_part="not loaded by the parent (module trace below)"
if [[ "${onefile_dlls[0]}" == *shell32* ]]; then
  shell32_ms=$(calc "$(median phase.shell32.shell32_load_ms) + $(median phase.shell32.home_ms) + $(median phase.shell32.split_ms)" 1)
  shell32_part="$shell32_ms"
fi
process_ms=$(calc "$(median phase.start.create_ms) + $(median phase.start.exit_ms)" 1)
decode_ms=$(calc "$(median phase.decode.tool.decode_ms)" 1)
START="| Part of the start overhead of bench_tool -V | ms |
|---|---|
| The whole overhead: onefile − plain, medians | $overhead |
| shell32.dll: loading it, SHGetFolderPathW, CommandLineToArgvW | $shell32_part |
| A second process: CreateProcessW of a no-op program and its exit | $process_ms |
| Decoding the $(calc "${samples[content_tool]} / 1e6" 2) MB entry list: beside the child's start, not added | ($decode_ms) |
| The rest: the child's own work up to run_code, the deletion, the end (steps timed in runs of their own, so below 0 when the start ran faster there) | $(calc "$overhead - $shell32_ms - $process_ms" 1) |

DLLs loaded in a start of onefile_tool.exe -V, from Wine's module trace: the parent ${onefile_dlls[0]}; the child ${onefile_dlls[1]}; the plain bench_tool.exe ${plain_dlls[0]}."

GOALS="| Figure | onefile | Reference | Ratio | Goal | |
|---|---|---|---|---|---|
$(printf '%s\n' "${goals[@]}")"
PACKING="| Payload | onefile-pack | zstd -$LEVEL -T$THREADS | zstd -$LEVEL --long=$LONG_WINDOW -T$THREADS |
|---|---|---|---|
$(printf '%s\n' "${details[@]}")"
PHASES="| Step | Median (ms) | Range (ms) | |
|---|---|---|---|
$(printf '%s\n' "${phases[@]}")"

CPU="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
MACHINE="$CORES cores ($CPU), $(free -g | awk '/^Mem:/ { print $2 }') GB RAM, Linux $(uname -r), $(wine --version 2>/dev/null | head -n 1), zstd $(zstd -V | sed -n 's/.* v\([0-9.]*\),.*/\1/p'); load average $(cut -d ' ' -f 1-3 /proc/loadavg) at the end"
MODE="full"
[ "$QUICK" -eq 1 ] && MODE="quick (--quick)"
SETTINGS="$MODE: $ROUNDS rounds of the short figures, $LONG_ROUNDS of 10,000 files, $PACK_ROUNDS of packing, $WARMUPS warm-up round(s) each; level $LEVEL, $THREADS threads"

echo
echo "$GOALS"
echo
echo "$PACKING"
echo
echo "$PHASES"
echo
echo "$START"
echo
echo "Machine: $MACHINE"
echo "Settings: $SETTINGS"

# The plot: time against payload size (whole runs) and against file count
# (many files), medians with the range of the runs.
mkdir -p "$DOCS"
size_data="$WORK/plot-size.dat"
count_data="$WORK/plot-count.dat"
: >"$size_data"
for payload in tiny small large; do
  echo "$(calc "${samples[content_$payload]} / 1e6" 2) $(median "run.$payload.a") $(minimum "run.$payload.a") $(maximum "run.$payload.a") $(median "run.$payload.b") $(minimum "run.$payload.b") $(maximum "run.$payload.b")" >>"$size_data"
done
: >"$count_data"
for count in "${FILE_COUNTS[@]}"; do
  payload="files$count"
  echo "$count $(median "many.$payload.a") $(minimum "many.$payload.a") $(maximum "many.$payload.a") $(median "many.$payload.b") $(minimum "many.$payload.b") $(maximum "many.$payload.b")" >>"$count_data"
done
gnuplot <<EOF
set terminal pngcairo size 1200,520 font "sans,10"
set output "$DOCS/benchmarks.png"
set multiplot layout 1,2 title "onefile against its references ($CORES cores, Wine; medians, bars from the fastest to the slowest run)"
set logscale xy
set grid xtics ytics mxtics mytics
set key top left
set ylabel "wall time (ms)"
set xlabel "payload (MB of entry list)"
set title "Whole run: time against payload size"
plot "$size_data" using 1:2:3:4 with yerrorlines linewidth 2 pointtype 7 title "onefile executable", \
     "" using 1:5:6:7 with yerrorlines linewidth 2 pointtype 5 title "zstd.exe -d + no-op start + delete", \
     "" using 1:(\$5 * 1.1) with lines dashtype 2 linecolor rgb "#606060" title "goal: 1.10 × the reference"
set xlabel "files (in 50 directories)"
set title "Many files: time against file count"
plot "$count_data" using 1:2:3:4 with yerrorlines linewidth 2 pointtype 7 title "onefile executable", \
     "" using 1:5:6:7 with yerrorlines linewidth 2 pointtype 5 title "minimal writer (one thread, from memory)", \
     "" using 1:(\$5 * 0.8) with lines dashtype 2 linecolor rgb "#606060" title "goal at 10,000 files: 0.8 × the writer"
unset multiplot
EOF

TEMPLATE="$ROOT/bench/benchmarks.md.in"
# The cached-mode figures are bench/cached.sh's: kept as they are.
CACHED="$(awk '$0 == "<!-- cached.sh: end -->" { keep = 0 } keep { print } $0 == "<!-- cached.sh: begin -->" { keep = 1 }' \
  "$DOCS/benchmarks.md" 2>/dev/null)"
[ -n "$CACHED" ] || CACHED="Not measured yet: run \`bash bench/cached.sh\`."
awk -v goals="$GOALS" -v cached="$CACHED" -v packing="$PACKING" -v phases="$PHASES" -v start="$START" -v machine="$MACHINE" \
  -v settings="$SETTINGS" -v date="$(date -u +%Y-%m-%d)" '
  { gsub(/@MACHINE@/, machine); gsub(/@SETTINGS@/, settings); gsub(/@DATE@/, date) }
  /^@GOALS@$/ { print goals; next }
  /^@PACKING@$/ { print packing; next }
  /^@PHASES@$/ { print phases; next }
  /^@START@$/ { print start; next }
  /^@CACHED@$/ { print cached; next }
  { print }' "$TEMPLATE" >"$DOCS/benchmarks.md"
note "wrote $DOCS/benchmarks.md and $DOCS/benchmarks.png"
