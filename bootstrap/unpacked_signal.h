// The signal a child waits for before it uses the target directory. The
// parent starts its child before it unpacks, so the child's process start
// (about 45 ms under Wine) runs beside the unpacking; the child then waits,
// before it loads anything from the directory, until the parent signals
// that every file is written and the frame has checked out. The signal is
// an inheritable event whose handle value the parent passes in
// PELORA_ONEFILE_UNPACKED; the child removes the variable at once.
#pragma once

#include <windows.h>

// Parent: makes the event and sets the variable for the child about to be
// started. False when the event cannot be made.
bool prepare_unpacked_signal();

// Parent: removes the variable again once the child has been started, so no
// later process sees it.
void forget_unpacked_signal_variable();

// Parent: tells the child that the target directory is complete. False
// when the event cannot be set.
bool signal_unpacked();

// Child: waits until the parent (parent_process, a handle with SYNCHRONIZE)
// has signalled, and returns. A variable that does not name an inherited
// event, or a wait that fails, ends the process with the message of a child
// that cannot confirm its parent. A parent that ends before it signals has
// failed or been stopped (and the directory may be half-written): the child
// ends at once, silently, with the status of an interrupted program. A
// process started as a child (started_as_child) must have the variable;
// without it (the application running this executable again, whose
// directory is complete) it returns at once.
void wait_for_unpacked_signal(HANDLE parent_process, bool started_as_child);
