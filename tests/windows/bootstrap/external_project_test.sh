#!/usr/bin/env bash
# Builds examples/external (a project that adds the onefile checkout as a
# subdirectory) twice and runs the executable each build makes:
#  - with the host's packer: no onefile-pack.exe is built, and the outer
#    project's empty build type stays empty;
#  - without one (the emulator route): onefile-pack.exe is built and runs
#    under Wine in a prefix of the outside build's own.
#   external_project_test.sh SOURCE BUILD TOOLCHAIN ZSTD_DIR PACKER
set -uo pipefail
SOURCE="$1" BUILD="$2" TOOLCHAIN="$3" ZSTD_DIR="$4" PACKER="$5"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
mkdir -p "$BUILD"

# build_and_run DIR CMAKE_OPTIONS...: false on any failure
build_and_run() {
  local dir="$1"
  shift
  rm -rf "$dir"
  cmake -S "$SOURCE/examples/external" -B "$dir" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -Dzstd_DIR="$ZSTD_DIR" "$@" >"$dir.log" 2>&1 || { cat "$dir.log"; fail "$dir: configure failed"; return 1; }
  cmake --build "$dir" --target greeter >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "$dir: build failed"; return 1; }
  local output
  # As the build's own emulator runs programs (the environment's prefix
  # first, else the build's).
  output="$("$SOURCE/scripts/wine-run.sh" --prefix="$dir/wine-prefix" "$dir/greeter.exe" </dev/null | tr -d '\r')"
  [ "$output" = "greetings from another project" ] || { fail "$dir: greeter.exe printed: $output"; return 1; }
}

with_packer="$BUILD/with-host-packer"
if build_and_run "$with_packer" -DONEFILE_PACK_EXECUTABLE="$PACKER"; then
  grep -qx "CMAKE_BUILD_TYPE:STRING=" "$with_packer/CMakeCache.txt" \
    || fail "the outer project's build type was changed: $(grep CMAKE_BUILD_TYPE: "$with_packer/CMakeCache.txt")"
  cmake --build "$with_packer" --target help | grep -q "onefile-pack" \
    && fail "onefile-pack.exe is a target although a host packer was given"
fi

# Without the test run's shared prefix in the environment, as in a user's
# shell: the packer runs in <build>/wine-prefix, and so does greeter.exe.
emulated="$BUILD/emulated-packer"
if (unset WINEPREFIX ONEFILE_WINEPREFIX && build_and_run "$emulated" -DCMAKE_BUILD_TYPE=Release); then
  [ -f "$emulated/onefile/bin/onefile-pack.exe" ] || fail "the emulator route built no onefile-pack.exe"
  [ -f "$emulated/wine-prefix/.onefile-ready" ] || fail "the packer did not run in the build's own Wine prefix"
else
  failures=$((failures + 1))
fi
WINEPREFIX="$emulated/wine-prefix" wineserver -k >/dev/null 2>&1

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "external project: built with the host packer and through the emulator, and ran"
