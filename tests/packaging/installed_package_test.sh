#!/usr/bin/env bash
# The installed package, as a user gets it: cpack makes the .deb and the
# archive; the archive is unpacked and moved elsewhere; a copy of
# examples/package, a project of its own, is configured with only the
# package's toolchain file and built; its executable runs under Wine, shows
# its icon and version information, is signed and verified. The installed
# onefile-pack then builds the same application without a compiler.
#   installed_package_test.sh HOST_BUILD SOURCE
set -uo pipefail
BUILD="$1" SOURCE="$2"
HERE="$SOURCE/tests/packaging"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
source "$HERE/test_lib.sh"

(cd "$BUILD" && cpack -B "$WORK/packages" >"$WORK/cpack.txt" 2>&1) || { cat "$WORK/cpack.txt"; fail "cpack failed"; }
deb="$(ls "$WORK"/packages/*.deb 2>/dev/null | head -n1)"
archive="$(ls "$WORK"/packages/*.tar.gz 2>/dev/null | head -n1)"
[ -n "$deb" ] && [ -n "$archive" ] || { fail "cpack made no .deb and archive"; finish ""; }
contents="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for file in ./usr/bin/onefile-pack ./usr/lib/onefile/onefile-bootstrap.exe ./usr/lib/onefile/onefile-bootstrap-windowed.exe \
            ./usr/lib/onefile/libonefile_zstd.a \
            ./usr/lib/cmake/onefile/onefileConfig.cmake ./usr/lib/cmake/onefile/toolchain-mingw-w64.cmake; do
  grep -qxF "$file" <<<"$contents" || fail ".deb lacks $file"
done
dpkg-deb -f "$deb" Depends | grep -q libzstd1 || fail ".deb does not depend on libzstd1"
dpkg-deb -f "$deb" Depends | grep -q libssl3 || fail ".deb does not depend on libssl3 (onefile-pack's libcrypto)"

# Unpacked in one place and used from another: the package is relocatable
# and refers to neither this checkout nor its build.
mkdir -p "$WORK/unpacked"
tar -xzf "$archive" -C "$WORK/unpacked"
mv "$WORK/unpacked/"* "$WORK/prefix"
PREFIX="$WORK/prefix"
references="$(grep -rIl -e "$SOURCE" -e "$BUILD" "$PREFIX")"
[ -z "$references" ] || fail "installed files refer to the checkout or its build: $references"
# The installed runner, in the test run's prefix (the build tree's).
WINE_RUN="$PREFIX/lib/cmake/onefile/wine-run.sh"
export ONEFILE_WINEPREFIX="${ONEFILE_WINEPREFIX:-$BUILD/wine-prefix}"

cp -r "$SOURCE/examples/package" "$WORK/app"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$WORK/app" -B "$WORK/app-build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PREFIX/lib/cmake/onefile/toolchain-mingw-w64.cmake" >"$WORK/configure.txt" 2>&1 \
  || { cat "$WORK/configure.txt"; fail "the outside project does not configure"; finish ""; }
cmake --build "$WORK/app-build" >"$WORK/build.txt" 2>&1 || { cat "$WORK/build.txt"; fail "the outside project does not build"; }
for file in CMakeCache.txt build.ninja; do
  [ -f "$WORK/app-build/$file" ] && grep -qF -e "$SOURCE" -e "$BUILD" "$WORK/app-build/$file" \
    && fail "the outside build's $file refers to the checkout or its build"
done

# expect_greeting EXE: the packed message, one line per argument, and the
# number of arguments as the exit status.
expect_greeting() {
  local out status
  out="$(run_wine "$1" Ann "Bob B")"
  status=$?
  [ "$status" = 2 ] || fail "$1: exit status $status, expected 2"
  [ "$out" = $'A message packed with the greeting.\nHello, Ann!\nHello, Bob B!' ] || fail "$1 printed: $out"
}
exe="$WORK/app-build/greeting.exe"
expect_greeting "$exe"
version_options=(--version 1.2.0.7 --company "Example Company" --product Greeting
                 --description "Greets everyone named on its command line")
manifest="$PREFIX/share/onefile/onefile.manifest"
"$PYTHON" "$HERE/check_image.py" "$exe" --manifest "$manifest" --icon "$WORK/app/app.ico" "${version_options[@]}" \
  || failures=$((failures + 1))
sign "$exe" "$WORK/greeting-signed.exe" && {
  "$PYTHON" "$HERE/check_image.py" "$WORK/greeting-signed.exe" --manifest "$manifest" --signed \
    --icon "$WORK/app/app.ico" "${version_options[@]}" || failures=$((failures + 1))
  expect_listed "$PREFIX/bin/onefile-pack" "$WORK/greeting-signed.exe"
  expect_greeting "$WORK/greeting-signed.exe"
}

# The installed packer finds the bootstrap installed with it.
"$PREFIX/bin/onefile-pack" build --main "$WORK/app-build/greeting.dll" --add "$WORK/app/message.txt" \
  --icon "$WORK/app/app.ico" "${version_options[@]}" -o "$WORK/greeting-built.exe" || fail "installed build failed"
"$PYTHON" "$HERE/check_image.py" "$WORK/greeting-built.exe" --manifest "$manifest" --section \
  --icon "$WORK/app/app.ico" "${version_options[@]}" || failures=$((failures + 1))
expect_greeting "$WORK/greeting-built.exe"

# Mistakes in an onefile_add_executable call stop the configure, with a
# message, instead of the build later: a misspelt keyword after FILES is no
# file to pack.
mkdir -p "$WORK/bad"
touch "$WORK/bad/main.dll" "$WORK/bad/message.txt"
cp "$WORK/app/app.ico" "$WORK/bad/app.ico"
while IFS='|' read -r call message; do
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(bad LANGUAGES C CXX)\nfind_package(onefile CONFIG REQUIRED)\n%s\n' \
    "onefile_add_executable(bad MAIN_DLL main.dll $call)" >"$WORK/bad/CMakeLists.txt"
  if cmake -S "$WORK/bad" -B "$WORK/bad-build" "${generator[@]}" \
       -DCMAKE_TOOLCHAIN_FILE="$PREFIX/lib/cmake/onefile/toolchain-mingw-w64.cmake" >"$WORK/bad.txt" 2>&1; then
    fail "onefile_add_executable($call) configured"
  elif ! tr -s ' \n' ' ' <"$WORK/bad.txt" | grep -qF "$message"; then
    fail "onefile_add_executable($call) failed without \"$message\": $(cat "$WORK/bad.txt")"
  fi
done <<'EOF_CALLS'
FILES message.txt ICONS app.ico|unknown keyword ICONS
DIRECTORIES assets VERSOIN 1.0.0.0|unknown keyword VERSOIN
ICON|ICON needs a value
ICON missing.ico|ICON missing.ico does not exist
VERSION 1.2.3|VERSION 1.2.3 is not four numbers
VERSION 1.2.3.70000|VERSION 1.2.3.70000 has a part above 65535
COMPANY Example|need VERSION
TARGET_DIRECTORY C:/cache|TARGET_DIRECTORY is the cache directory's template and needs CACHED
EOF_CALLS

# onefile_pack_command gives a project's own custom commands the installed
# packer, the one onefile_add_executable runs.
mkdir -p "$WORK/command"
cat >"$WORK/command/CMakeLists.txt" <<'EOF_PROJECT'
cmake_minimum_required(VERSION 3.25)
project(command LANGUAGES C CXX)
find_package(onefile CONFIG REQUIRED)
onefile_pack_command(pack pack_depends)
message(STATUS "pack command: ${pack} (depends on ${pack_depends})")
add_custom_command(OUTPUT help.txt COMMAND ${pack} --help > help.txt DEPENDS ${pack_depends} VERBATIM)
add_custom_target(packer_help ALL DEPENDS help.txt)
EOF_PROJECT
if cmake -S "$WORK/command" -B "$WORK/command-build" "${generator[@]}" \
     -DCMAKE_TOOLCHAIN_FILE="$PREFIX/lib/cmake/onefile/toolchain-mingw-w64.cmake" >"$WORK/command.txt" 2>&1; then
  installed_pack="$PREFIX/bin/onefile-pack"
  grep -qF "pack command: $installed_pack (depends on $installed_pack)" "$WORK/command.txt" \
    || fail "onefile_pack_command did not name the installed packer: $(grep 'pack command' "$WORK/command.txt")"
  cmake --build "$WORK/command-build" >"$WORK/command-build.txt" 2>&1 && grep -q "onefile-pack" "$WORK/command-build/help.txt" \
    || fail "a custom command with onefile_pack_command did not run the packer: $(cat "$WORK/command-build.txt")"
else
  fail "a project calling onefile_pack_command does not configure: $(cat "$WORK/command.txt")"
fi

finish "installed package: packaged, unpacked, moved, used by an outside project, run, signed"
