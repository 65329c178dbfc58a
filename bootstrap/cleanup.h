// Stopping the child and deleting the target directory, at the end of a
// parent-mode run and on console control events.
#pragma once

#include <windows.h>

// Exit code a child gets when the cleanup has to end it: the status of a
// process ended by Ctrl+C, so the parent never reports such a run as success.
constexpr UINT terminated_child_exit_code = 0xC000013A;    // STATUS_CONTROL_C_EXIT

// Gives the child up to 5 s to end (then terminates it), and deletes the
// target directory once unpacking has started. Never fails, reports nothing.
void cleanup_child_and_files();

// Console control handler: Ctrl+C, Ctrl+Break, close, log-off and shut-down
// run the cleanup. Returns FALSE so the system's own handling goes on.
BOOL WINAPI console_control_handler(DWORD control_type);

// The child's handle is shared between the main thread, which waits for the
// child and then reads its exit code, and the handler's thread.
// The start of the child happens under the handle's lock, so a console
// event either comes first (and no child is started) or finds the handle.
// false, with the lock not held, when a stop has been requested.
bool lock_child_start();
// Publishes the started child (or null) and releases the lock.
void unlock_child_start(HANDLE child);

// After the child has ended: reads its exit code (1 when that fails), closes
// the handle and leaves null behind.
DWORD release_child_process_handle_after_exit();
