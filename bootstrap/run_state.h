// Process-wide state of a parent-mode run, zero at start. The threads that
// request a stop (console control handler, end-session window) read some of
// it, which is why it is shared and not passed around.
#pragma once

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
