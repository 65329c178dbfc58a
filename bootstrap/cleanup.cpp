#include "bootstrap/cleanup.h"

#include <windows.h>

#include "bootstrap/child_process.h"
#include "bootstrap/run_state.h"
#include "paths/delete_tree.h"

static constexpr int deletion_retries = 20;
static constexpr DWORD deletion_pause_ms = 100;

// One pass, then up to 20 more with 100 ms pauses while the directory is
// still there: a file can stay locked for a moment after the child has
// ended (a scanner or indexer looking at it).
static void delete_target_directory() {
    for (int i = 0; !delete_directory_tree(target_directory) && i < deletion_retries; ++i) {
        Sleep(deletion_pause_ms);
    }
}

void cleanup_child_and_files() {
    stop_child();
    if (!unpacking_started.load() || keep_target_directory.load()) return;
    delete_target_directory();
}
