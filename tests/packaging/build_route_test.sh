#!/usr/bin/env bash
# The route without a compiler: onefile-pack build makes an executable from
# the bootstrap that ships beside it, which an independent PE reader
# (pefile, wrestool) reads back, Wine runs, and osslsigncode signs and
# verifies; the linked route's executable is signed the same way. Then the
# Windows packer under Wine, as a Unix build runs it: "/abs/path" arguments
# are paths, and the source embed writes names the block by its Unix path.
#   build_route_test.sh PACKER WINDOWS_BIN SOURCE WINE_RUN
set -uo pipefail
PACKER="$1" WINDOWS_BIN="$2" SOURCE="$3" WINE_RUN="$4"
HERE="$SOURCE/tests/packaging"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
source "$HERE/test_lib.sh"

# expect_probe_run EXE: the probe's report of a run with two arguments and
# exit status 42 (only the low 8 bits of a status reach Linux).
expect_probe_run() {
  local exe="$1" out status
  out="$(ONEFILE_PROBE_EXIT=42 run_wine "$exe" one "two words")"
  status=$?  # Wine's, through pipefail
  [ "$status" = 42 ] || fail "$exe: exit status $status, expected 42"
  for line in "argc=3" "argv[1]=6f6e65" "argv[2]=74776f20776f726473" \
              "file[data.txt]=hello from a data file" "file[assets\\nested.txt]=nested asset"; do
    grep -qxF "$line" <<<"$out" || fail "$exe: no line $line in its report"
  done
}

mkdir -p "$WORK/files/assets"
echo "hello from a data file" >"$WORK/files/data.txt"
echo "nested asset" >"$WORK/files/assets/nested.txt"
"$PYTHON" "$HERE/make_icon.py" "$WORK/app.ico"
company='Müller & "Söhne"'
version_options=(--version 2.0.1.9 --company "$company" --product Probe --description "Reports what it sees")
"$PACKER" build --main "$WINDOWS_BIN/probe.dll" --add "$WORK/files/data.txt" --add "$WORK/files/assets=assets" \
  --icon "$WORK/app.ico" "${version_options[@]}" -o "$WORK/probe.exe" || fail "build failed"

"$PYTHON" "$HERE/check_image.py" "$WORK/probe.exe" --manifest "$SOURCE/resources/onefile.manifest" --section \
  --icon "$WORK/app.ico" "${version_options[@]}" || failures=$((failures + 1))
# A second reader agrees on the resources: two icons, their group, the
# version information and the manifest, all in U.S. English.
resources="$(wrestool -l "$WORK/probe.exe" | sed -e 's/ \[.*//')"
expected="--type=3 --name=1 --language=1033
--type=3 --name=2 --language=1033
--type=14 --name=1 --language=1033
--type=16 --name=1 --language=1033
--type=24 --name=1 --language=1033"
[ "$resources" = "$expected" ] || fail "wrestool lists: $resources"
expect_probe_run "$WORK/probe.exe"

# Windowed, with a splash image: the windowed bootstrap that ships beside
# the packer (the GUI subsystem, 2), the image as bitmap 1 without its file
# header, as a resource compiler stores it; and it runs as the console one
# does, its standard handles the caller's.
"$PYTHON" "$SOURCE/tests/windows/windowed/make_splash.py" "$WORK/splash.bmp"
"$PACKER" build --windowed --splash "$WORK/splash.bmp" --main "$WINDOWS_BIN/probe.dll" \
  --add "$WORK/files/data.txt" --add "$WORK/files/assets=assets" -o "$WORK/probe-windowed.exe" \
  || fail "build --windowed failed"
subsystem="$("$PYTHON" -c 'import pefile, sys; print(pefile.PE(sys.argv[1], fast_load=True).OPTIONAL_HEADER.Subsystem)' \
  "$WORK/probe-windowed.exe")"
[ "$subsystem" = 2 ] || fail "build --windowed: subsystem $subsystem, not 2 (windowed)"
wrestool -x --raw --type=2 --name=1 "$WORK/probe-windowed.exe" >"$WORK/splash.resource" 2>/dev/null
cmp -s "$WORK/splash.resource" <(tail -c +15 "$WORK/splash.bmp") || fail "build --splash: bitmap 1 is not the image"
"$PACKER" list "$WORK/probe-windowed.exe" | grep -qx "program:    windowed" || fail "list does not show a windowed program"
expect_probe_run "$WORK/probe-windowed.exe"
# The linked route's executable of the same image holds the same resource.
wrestool -x --raw --type=2 --name=1 "$WINDOWS_BIN/windowed_splash_app.exe" 2>/dev/null | cmp -s - "$WORK/splash.resource" \
  || fail "SPLASH: bitmap 1 of windowed_splash_app.exe is not the image"

# Signed after it was built: still valid, readable, listed and runnable.
sign_and_check() {
  local exe="$1" signed="$2"
  shift 2
  sign "$exe" "$signed" || return
  "$PYTHON" "$HERE/check_image.py" "$signed" --manifest "$SOURCE/resources/onefile.manifest" --signed "$@" \
    || failures=$((failures + 1))
  expect_listed "$PACKER" "$signed"
  expect_probe_run "$signed"
}
sign_and_check "$WORK/probe.exe" "$WORK/probe-signed.exe" --section --icon "$WORK/app.ico" "${version_options[@]}"
sign_and_check "$WINDOWS_BIN/probe_app.exe" "$WORK/probe_app-signed.exe"

# The Windows packer under Wine takes "/abs/path" for a path, not an option.
run_wine "$WINDOWS_BIN/onefile-pack.exe" list "$WORK/probe.exe" >"$WORK/list.txt" \
  || { fail "onefile-pack.exe list /abs/path failed"; cat "$WORK/stderr"; }
grep -qx "checksum:   verified" "$WORK/list.txt" || fail "onefile-pack.exe list did not verify"
run_wine "$WINDOWS_BIN/onefile-pack.exe" pack --main "$WINDOWS_BIN/probe.dll" -o "$WORK/wine.block" >/dev/null \
  || { fail "onefile-pack.exe pack failed"; cat "$WORK/stderr"; }
run_wine "$WINDOWS_BIN/onefile-pack.exe" embed "$WORK/wine.block" -o "$WORK/wine.c" >/dev/null \
  || { fail "onefile-pack.exe embed failed"; cat "$WORK/stderr"; }
x86_64-w64-mingw32-gcc -c "$WORK/wine.c" -o "$WORK/wine.o" || fail "the source from onefile-pack.exe embed does not compile"

finish "build route: built, read back, run, signed, verified, listed"
