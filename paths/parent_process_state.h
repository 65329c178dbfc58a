// Whether the process that made a directory, and wrote its id into the
// directory's name, still runs: the test that lets a start remove what a
// killed run left (a run's directory, a fill of the cache).
#pragma once

#include <windows.h>

enum class parent_state { running, gone, unknown };

// Whether the parent process_id of a directory created at created is still
// running: gone when no such process exists, when it has ended, or when it
// started after the directory was made (the id was reused); unknown when
// the system does not say (another user's process, for one).
parent_state run_parent_state(DWORD process_id, const FILETIME& created);
