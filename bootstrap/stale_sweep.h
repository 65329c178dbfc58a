// Target directories left by runs whose parent was killed (Task Manager's
// End task, TerminateProcess, kill -9 under Wine) get no cleanup of their
// own. Each parent-mode start removes them from its temporary directory
// before it unpacks: directories named like a run's, private to the current
// user as a run makes them (no link; payload/private_directory_check.h),
// whose parent process is gone. Anything in doubt stays.
#pragma once

#include <windows.h>

// True when name has the form of a run's directory,
// "onefile_" PID "_" six digits "_" eleven token characters (see
// target_directory_spec); *process_id is then the parent's process id.
bool parse_run_directory_name(const wchar_t* name, DWORD* process_id);

enum class parent_state { running, gone, unknown };

// Whether the parent process_id of a directory created at created is still
// running: gone when no such process exists, when it has ended, or when it
// started after the directory was made (the id was reused); unknown when
// the system does not say (another user's process, for one).
parent_state run_parent_state(DWORD process_id, const FILETIME& created);

// Removes the stale run directories beside directory (the run's own target
// directory, which does not exist yet). Stops early once a stop is
// requested.
void remove_stale_run_directories(const wchar_t* directory);
