// Process-wide state of a parent-mode run, zero at start. The threads that
// request a stop (console control handler, end-session window) read some of
// it, which is why it is shared and not passed around.
#pragma once

#include <windows.h>

#include <atomic>

#include "paths/bounded_string.h"

// Absolute path of the run's unpack directory. Complete before unpacking
// starts; a cached run names the cache directory here once its fill has
// become that (or when it runs from the cache).
extern wchar_t target_directory[path_buffer_capacity];

// True once this run has created the target directory (the entry loop sets
// it), so the directory and what is in it are the run's to delete, however
// the run ends. Atomic so that other threads see the change.
extern std::atomic<bool> unpacking_started;

// Set by a stop request (console event, end of session; see
// stop_request.h): the main thread writes no further file and starts no
// child once it sees it, and ends the run instead.
extern std::atomic<bool> stop_requested;

// Set once the target directory is a complete cache directory (cached
// mode): the run's end, stop requests and fatal errors leave it in place.
extern std::atomic<bool> keep_target_directory;

// The running child, from its start until the main thread has seen it end;
// read by the fatal end and by a thread that has to end the run itself.
// The handle stays open until the process ends.
extern std::atomic<HANDLE> running_child_process;

// Set once the child has been told that the target directory is complete;
// before that it has run nothing of the application, and a run that ends
// before is one whose child never started.
extern std::atomic<bool> child_released;

// The child's handle while it runs, else null.
inline HANDLE running_child() { return running_child_process.load(); }
