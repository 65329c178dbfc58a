#!/usr/bin/env bash
# The console adapter: a program's own main, packed with the adapter, sees
# and does what its plain build sees and does.
#  - examples/wrap_main's numbered: the same output, errors and status for
#    file arguments (one with a non-ASCII name), "-" for standard input, a
#    missing file, and standard input alone;
#  - argv_dump: the same argument bytes as the plain build (the ANSI code
#    page, "?" for what it cannot hold), or UTF-8 with the UTF-8 adapter.
# Each program runs as the same file, run/NAME.exe, so argv[0] (under Wine,
# the full path) is the same for the plain and the packed build.
#   console_adapter_test.sh BIN WINE_RUN
set -uo pipefail
BIN="$1" WINE_RUN="$2"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run_as NAME EXE ARGS... < input: runs a copy of EXE as run/NAME.exe and
# prints "status=N", its standard output and its standard error, with
# "\r\n" as "\n".
mkdir -p "$WORK/run"
run_as() {
  local name="$1" exe="$2" status
  shift 2
  cp "$exe" "$WORK/run/$name.exe"
  (cd "$WORK/run" && "$WINE_RUN" "$name.exe" "$@" >"$WORK/out" 2>"$WORK/err")
  status=$?
  echo "status=$status"
  tr -d '\r' <"$WORK/out"
  echo "-- standard error"
  tr -d '\r' <"$WORK/err"
}

printf 'first line\nsecond line\n' >"$WORK/a.txt"
printf 'with an accent\n' >"$WORK/café.txt"
printf 'from standard input\n' >"$WORK/input.txt"
for arguments in "../a.txt ../café.txt - ../missing.txt" ""; do
  # shellcheck disable=SC2086  # the arguments are words
  plain="$(run_as numbered "$BIN/numbered_plain.exe" $arguments <"$WORK/input.txt")"
  # shellcheck disable=SC2086
  packed="$(run_as numbered "$BIN/numbered.exe" $arguments <"$WORK/input.txt")"
  [ "$plain" = "$packed" ] || fail "numbered $arguments: packed run differs from plain run:
$packed
-- plain:
$plain"
done
expected_files=$'status=1\n     1\tfirst line\n     2\tsecond line\n     3\twith an accent\n     4\tfrom standard input'
[ "$(run_as numbered "$BIN/numbered.exe" ../a.txt ../café.txt - ../missing.txt <"$WORK/input.txt" | head -n 5)" = "$expected_files" ] \
  || fail "numbered with files did not number all three inputs"

arguments=("two words" "café" "日本" 'quo"te' 'back\slash')
plain="$(run_as argv_dump "$BIN/argv_dump_plain.exe" "${arguments[@]}" </dev/null)"
ansi="$(run_as argv_dump "$BIN/argv_dump_console_main_app.exe" "${arguments[@]}" </dev/null)"
[ "$plain" = "$ansi" ] || fail "argv_dump: the ANSI adapter's arguments differ from the plain build's:
$ansi
-- plain:
$plain"
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
expected="status=6"$'\n'"$(grep '^argv\[0\]=' <<<"$plain")"
for i in "${!arguments[@]}"; do expected+=$'\n'"argv[$((i + 1))]=$(hex "${arguments[$i]}")"; done
expected+=$'\n'"argv[argc]=null"$'\n'"-- standard error"
utf8="$(run_as argv_dump "$BIN/argv_dump_console_main_utf8_app.exe" "${arguments[@]}" </dev/null)"
[ "$utf8" = "$expected" ] || fail "argv_dump: the UTF-8 adapter's arguments are not UTF-8:
$utf8
-- expected:
$expected"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "console adapter: packed mains behave like their plain builds"
