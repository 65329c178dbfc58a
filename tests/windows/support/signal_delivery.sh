# Sourced by the tests that interrupt a Wine program with SIGINT.
#
# Wine 8 turns SIGINT into a console control event by creating the thread
# that runs the handlers from inside its signal handler, and creating a
# thread allocates. When the signal lands while the main thread is itself
# inside the C library's allocator on the Unix side, the handler waits for
# the allocator's lock that the code it interrupted holds: the process hangs
# for good, before any handler of the program runs. Caught under load about
# once in 300 interrupts at the start of a run; gdb showed the main thread
# in int_handler -> NtCreateThreadEx -> pthread_create -> calloc ->
# __lll_lock_wait_private(main_arena), interrupting _int_malloc under
# opendir under NtCreateFile, and no control thread. Nothing a program does
# can prevent it, so the tests tell such a hang from one of the program's
# and rerun that case once, saying so.

# wine_signal_hang PID: true when a thread of the process PID is blocked in
# a futex with SIGINT blocked, which is where that hang leaves the thread
# the signal was delivered to (the main thread, or any other that did not
# block it). A program's own code never runs with SIGINT blocked under Wine,
# and Wine's waits for its server read a pipe, so a hang of the program's
# (its threads waiting for each other or for a lock) does not look like
# this.
wine_signal_hang() {
  local task call blocked
  for task in "/proc/$1/task/"*; do
    call=""
    read -r call _ <"$task/syscall" 2>/dev/null
    if [[ "$call" =~ ^[0-9]+$ ]]; then
      # 202 is futex on x86-64.
      [ "$call" = 202 ] || continue
    else
      # The syscall file needs ptrace rights; the wait channel does not.
      grep -q futex "$task/wchan" 2>/dev/null || continue
    fi
    blocked="$(sed -n 's/^SigBlk:[[:space:]]*//p' "$task/status" 2>/dev/null)"
    [ -n "$blocked" ] && (((16#$blocked & 2) != 0)) && return 0
  done
  return 1
}

# wait_interrupted PID SECONDS: waits up to SECONDS for the background job
# PID, a Wine program that was sent SIGINT (a program started through
# wine-run.sh keeps the script's process). Sets
# INTERRUPTED_END to "ended", "wine" (wine_signal_hang) or "hung"; a process
# that did not end is killed.
wait_interrupted() {
  local pid="$1" seconds="$2"
  INTERRUPTED_END=ended
  for _ in $(seq 1 $((seconds * 20))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    INTERRUPTED_END=hung
    wine_signal_hang "$pid" && INTERRUPTED_END=wine
    kill -9 "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
}
