#!/usr/bin/env bash
# Builds examples/external (a project that adds onefile as a subdirectory)
# and runs the executable it makes.
#   external_project_test.sh SOURCE BUILD TOOLCHAIN ZSTD_DIR PACKER
set -euo pipefail
SOURCE="$1" BUILD="$2" TOOLCHAIN="$3" ZSTD_DIR="$4" PACKER="$5"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$SOURCE/examples/external" -B "$BUILD" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -Dzstd_DIR="$ZSTD_DIR" -DONEFILE_PACK_EXECUTABLE="$PACKER" >/dev/null
cmake --build "$BUILD" --target greeter >/dev/null
output="$("$SOURCE/scripts/wine-run.sh" "$BUILD/greeter.exe" | tr -d '\r')"
if [ "$output" != "greetings from another project" ]; then
  echo "FAIL: greeter.exe printed: $output"
  exit 1
fi
echo "external project: greeter.exe built and ran"
