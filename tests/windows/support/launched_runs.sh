# Sourced by the tests that run copies of onefile executables through
# status_launcher in the background, called as
#   TEST.sh WINE_RUN STATUS_LAUNCHER [the test's own arguments...]
# Sets those two, a work directory (WORK, and WORK_WINDOWS as Windows sees
# it) that goes at the end with every launcher still running (the test
# adds each one's id to launcher_pids), and the failure count; the test
# takes its own arguments from $3 on.
WINE_RUN="$1"
LAUNCHER="$2"
WORK="$(mktemp -d)"
failures=0
launcher_pids=()

end_own_processes() {
  # Only what the test started, by id.
  for pid in "${launcher_pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap end_own_processes EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Processes whose command line matches, zombies left out: PID 1 here reaps
# no zombies, so a terminated process may stay <defunct>.
live_processes() { pgrep -r R,S,D,T -f "$1"; }

windows_path() { "$WINE_RUN" winepath.exe -w "$1" 2>/dev/null | tr -d '\r'; }
WORK_WINDOWS="$(windows_path "$WORK")"
