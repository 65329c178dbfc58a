#!/usr/bin/env bash
# Configures and builds everything: the host packer and its tests, and the
# Windows side (bootstrap, onefile-pack.exe, tests, examples) cross-built with
# mingw-w64 in build/windows.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ONEFILE_BUILD_DIR:-$ROOT/build}"
GENERATOR=()
command -v ninja >/dev/null && GENERATOR=(-G Ninja)
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" "${GENERATOR[@]}" -DCMAKE_BUILD_TYPE=Release "$@"
elif [ "$#" -gt 0 ]; then
  cmake "$BUILD" "$@"
fi
cmake --build "$BUILD" --parallel "$(nproc)"
