// Target directories left by runs whose parent was killed (Task Manager's
// End task, TerminateProcess, kill -9 under Wine) get no cleanup of their
// own. Every parent-mode start, fresh or cached, removes them from the
// folder its fresh runs unpack in: directories named like a run's, private
// to the current user as a run makes them (no link;
// cache/private_directory_check.h), whose parent process is gone.
// Anything in doubt stays. The sweep runs on a thread of its own at low
// priority, beside the unpacking and the application, so it delays no
// start; a fresh run lets it finish at its end, a cached run (and a stop)
// ends the process under it. Cut off at any point, it leaves whole
// directories or partly removed ones, which the next start takes up again.
// A cached start that runs the application in its own process hands the
// removal of old builds beside its cache to the same thread, after the
// stale run directories, and before it that thread checks every entry of a
// large cache that the start checked by its directories only
// (finish_pending_cache_check in cache/cache_record.h). The thread removes alone, starting none of its
// own (paths/delete_tree.h).
#pragma once

#include <windows.h>

#include "paths/parent_process_state.h"

// True when name has the form of a run's directory,
// "onefile_" PID "_" six digits "_" eleven token characters (see
// target_directory_template); *process_id is then the parent's process id.
bool parse_run_directory_name(const wchar_t* name, DWORD* process_id);

// Starts removing the stale run directories in folder, on a thread of its
// own (on the calling thread when the system will not make one). Stops
// early once a stop is requested. Called once.
void start_stale_sweep(const wchar_t* folder);

// For a start that runs the application in its own process from a cache
// that was complete: the stale run directories in folder, then what no
// copy uses beside cache_directory (as sweep_old_cache_directories), on the
// sweep's thread, which goes on until the process ends under it (a large
// cache's pending check of its entries first, as there). The thread starts
// only when either folder holds a name of the kind or a check is pending:
// under Wine a thread holds about 1 MiB of the process's memory for as
// long as it lives (964 KiB of it the stack its system calls run on,
// resident almost whole once Wine has set the thread up; measured in
// /proc/<pid>/smaps), and a start between updates finds nothing to remove.
// Called once, instead of start_stale_sweep and sweep_old_cache_directories.
void start_sweep_beside_application(const wchar_t* folder, const wchar_t* cache_directory);

// Hands the removal of what no copy uses beside cache_directory (other
// builds' directories, directories moved aside, fills of killed starts:
// cache/old_directories.h) to the sweep's thread, which goes on with it
// once the stale run directories are done and until the process ends under
// it, before the check of a large cache's entries when the start left one
// (cache_record_check_pending). Without a thread of the sweep's (none
// started, or the system would not make one) it removes on the calling
// thread before it returns, and leaves the check to the next start. Called
// at most once, after the start's last use of the cache's record.
void sweep_old_cache_directories(const wchar_t* cache_directory);

// Waits until the sweep's thread has removed the old builds handed over to
// it (not for the stale run directories, nor the check of a large cache's
// entries after them); returns at once without a thread of the sweep's.
// For the end of an application that returned from run_code: one whose
// runs are all shorter than the removal (a command that ends in
// milliseconds) would otherwise leave an old build's files for good, and
// every later start would make the thread again for them. A thread that
// came with the old builds (start_sweep_beside_application) removes them
// before the stale run directories.
void finish_old_build_removal();

// Waits until the sweep of stale run directories has finished or a stop is
// requested (stop_event); returns at once when none was started, or on the
// sweep's own thread.
void finish_stale_sweep(HANDLE stop_event);
