#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's prefix and quiet
# defaults (scripts/wine-env.sh); CMake's cross-compiling emulator for tests
# and build steps.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/wine-env.sh"
wine_prefix_ready
exec wine "$@"
