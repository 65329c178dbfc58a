#!/usr/bin/env bash
# Runs a Windows program under Wine with a limit on the size of the files it
# and the processes it starts may write (RLIMIT_FSIZE, in KiB), and tells it
# the limit in ONEFILE_FILE_SIZE_LIMIT_KIB.
#   with_file_size_limit.sh KIB PROGRAM [ARGUMENTS...]
# A write beyond the limit fails with EFBIG, which Wine reports to the
# program as a failed WriteFile; SIGXFSZ, which would end the process
# instead, is ignored (an ignored signal stays ignored across exec).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
source "$ROOT/scripts/wine-env.sh"
limit_kib="$1"
shift
wine_prefix_ready
# The wineserver writes the registry, so it must not run under the limit:
# start one without it unless one already runs (a second one ends at once).
wineserver -p 10 >/dev/null 2>&1 || true
trap '' XFSZ
ulimit -f "$limit_kib"
export ONEFILE_FILE_SIZE_LIMIT_KIB="$limit_kib"
exec wine "$@"
