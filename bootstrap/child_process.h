// The child process: the own executable started again with the same console,
// standard handles and environment, and the arguments re-quoted so the
// child's C runtime splits them into the same strings, in a job that ends it
// with the parent. The main thread alone starts it, waits for it and stops
// it; other threads only read its handle when they must end the run
// themselves (running_child in run_state.h; see cleanup.h).
#pragma once

#include <stddef.h>
#include <windows.h>

constexpr size_t child_command_line_capacity = 32768;

// Starts the own executable as the child, which goes as far as it can
// without the target directory and then waits for release_child_and_wait
// (bootstrap/unpacked_signal.h). Failing to start it is fatal; so is a
// stop requested before the start (end_run_after_stop). From here on a stop
// or a fatal error of the parent terminates the child.
void start_child();

// Tells the started child that the target directory is complete, waits
// for it and returns its exit code (1 when it cannot be read). Failing to
// wait for it is fatal; a stop requested before or during the wait ends the
// run here (end_run_after_stop).
DWORD release_child_and_wait();

// Both, for a run whose directory is complete before the child starts.
DWORD launch_child_and_wait();

enum class child_wait { ended, stop_requested, failed };

// Waits until the child ends or a stop is requested; failed when the wait
// itself fails (GetLastError tells why), so a child that runs on is never
// taken for one that has ended.
child_wait wait_for_child_or_stop(HANDLE child);

// Appends one argument to command_line, quoted where the C runtime's
// splitting rules need it.
void append_quoted_argument(wchar_t* command_line, const wchar_t* argument, size_t capacity);
