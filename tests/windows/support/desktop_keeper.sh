#!/usr/bin/env bash
# Starts or stops the desktop keeper (desktop_keeper.cpp): CTest's setup and
# cleanup of every Windows test.
#   desktop_keeper.sh start|stop WINE_RUN DESKTOP_KEEPER STATE_DIR
set -u
action="$1" WINE_RUN="$2" KEEPER="$3" STATE="$4"
pid_file="$STATE/desktop_keeper.pid"
ready="$STATE/desktop_keeper.ready"
# PID 1 here reaps no zombies: an ended keeper may stay <defunct>.
keeper_runs() {
  [ -f "$pid_file" ] || return 1
  local state
  state="$(ps -o stat= -p "$(cat "$pid_file")" 2>/dev/null)"
  [ -n "$state" ] && [[ "$state" != Z* ]]
}
case "$action" in
start)
  mkdir -p "$STATE"
  keeper_runs && exit 0
  rm -f "$ready"
  # None of CTest's handles: they would be the desktop's.
  "$WINE_RUN" "$KEEPER" "$("$WINE_RUN" winepath.exe -w "$ready" 2>/dev/null | tr -d '\r')" \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$pid_file"
  for _ in $(seq 1 1200); do
    [ -f "$ready" ] && exit 0
    keeper_runs || break
    sleep 0.05
  done
  echo "desktop_keeper.sh: the keeper did not start"
  exit 1
  ;;
stop)
  # Only the keeper this script started, by its id.
  keeper_runs && kill -9 "$(cat "$pid_file")" 2>/dev/null
  rm -f "$pid_file" "$ready"
  exit 0
  ;;
esac
echo "desktop_keeper.sh: start or stop" >&2
exit 2
