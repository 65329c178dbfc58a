// How a parent-mode run ends: the child stopped, the target directory
// deleted and the process ended with the run's status, whether the run ends
// normally, after a stop request or on a fatal error. The status is decided
// here alone: the child's own exit code when it ended by itself, the status
// of an interrupted program when it had to be terminated or never started.
#pragma once

#include <windows.h>

#include "bootstrap/process_end.h"

// Deletes the target directory once unpacking has started, unless it is a
// cache to keep (keep_target_directory); retries for as
// long as the strictest stop request allows (2 s without one), in 100 ms
// pauses. Never fails, reports nothing.
void delete_target_directory();

struct child_end {
    bool ended;       // the child is known to have ended
    DWORD status;     // its exit code, or terminated_child_exit_code (process_end.h)
};

// The child's exit code; 1 when it cannot be read.
DWORD read_child_exit_code(HANDLE child);

// Gives the child what is left of the grace to end by itself, then
// terminates it with terminated_child_exit_code and waits briefly for it to
// go. ended is false only when the child cannot be shown to have ended.
child_end stop_child_within_grace(HANDLE child);

// Terminates the child at once; ended as above.
child_end terminate_child(HANDLE child);

// The end of a run whose child ended by itself: deletes the directory and
// ends the process with the child's status.
[[noreturn]] void end_run(DWORD status);

// On the main thread once a stop was requested: stops the child (null: none
// was started; one still waiting for the directory is terminated at once),
// deletes the directory (unless the child may still be running) and ends
// the process with the status decided above.
[[noreturn]] void end_run_after_stop(HANDLE child);

// end_run_after_stop(running_child()) when a stop has been requested.
void end_run_if_stop_requested();

// The fatal-end hook of a parent-mode run: lets the stale sweep finish
// (unless a stop comes), terminates a child that is still running, deletes
// the directory unless the child cannot be shown to have ended, and ends
// the process with the fatal error's status.
[[noreturn]] void clean_up_after_fatal_error(int status);
