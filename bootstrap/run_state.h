// Process-wide state of a parent-mode run, zero at start. The console control
// handler reads it from a thread of its own, which is why it is shared and
// not passed around.
#pragma once

#include <atomic>

#include "paths/bounded_string.h"

// Absolute path of the run's unpack directory. Complete before the console
// control handler is registered and never changed afterwards.
extern wchar_t target_directory[path_buffer_capacity];

// True once this run has created the target directory (the entry loop sets
// it), so the directory and what is in it are the run's to delete. Atomic so
// that the handler's thread sees the change.
extern std::atomic<bool> unpacking_started;

// Set (through request_stop()) when the console control handler starts its
// cleanup: the main thread writes no further file and starts no child once
// it sees it.
extern std::atomic<bool> stop_requested;

// True while the entry loop may be writing a file. The handler waits for it
// to fall before it deletes the target directory, so no file is written
// behind the deletion.
extern std::atomic<bool> unpacking_in_progress;

// Set once the target directory is a complete cache directory (cached
// mode): the run's end, console events and fatal errors leave it in place.
extern std::atomic<bool> keep_target_directory;
