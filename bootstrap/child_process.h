// The child process: the own executable started again with the same console,
// standard handles and environment, and the arguments re-quoted so the
// child's C runtime splits them into the same strings. This file owns the
// child's handle, which the main thread (start, wait, exit code) and the
// console handler's thread (stop) share.
#pragma once

#include <stddef.h>
#include <windows.h>

constexpr size_t child_command_line_capacity = 32768;

// Exit code a child gets when the cleanup has to end it: the status of a
// process ended by Ctrl+C, so the parent never reports such a run as success.
constexpr UINT terminated_child_exit_code = 0xC000013A;    // STATUS_CONTROL_C_EXIT

// Starts the own executable as the child, waits for it and returns its exit
// code (1 when it cannot be read). Failing to start it is fatal. After a
// stop has been requested no child is started and the status is that of an
// interrupted process.
DWORD launch_child_and_wait();

// Starts application with command_line as the child, unless a stop has been
// requested (then it starts nothing and returns false). The start happens
// under the handle's lock, so request_stop() either comes first and no child
// starts, or comes after and stop_child() finds the handle. Failing to start
// is fatal.
bool start_child_unless_stop_requested(const wchar_t* application, wchar_t* command_line);

// Waits for the started child to end, then reads its exit code (1 when that
// fails or no child was started), closes the handle and leaves null behind.
DWORD wait_for_child_exit();

// Sets stop_requested under the handle's lock: from now on no child starts.
void request_stop();

// Gives a started child up to 5 s to end by itself, then terminates it with
// terminated_child_exit_code. Nothing happens when no child runs.
void stop_child();

// Appends one argument to command_line, quoted where the C runtime's
// splitting rules need it.
void append_quoted_argument(wchar_t* command_line, const wchar_t* argument, size_t capacity);
