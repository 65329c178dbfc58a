#include "bootstrap/console_handler.h"

#include "bootstrap/child_process.h"
#include "bootstrap/cleanup.h"
#include "bootstrap/run_state.h"

// How long the handler waits for the entry loop to notice a stop; it
// notices between two 32 KiB chunks.
static constexpr int unpacking_halt_polls = 1000;
static constexpr DWORD unpacking_halt_poll_ms = 10;

// The main thread may be writing files or about to start the child when an
// event arrives. Ask it to stop first (under the child's lock, so a child
// start is either before this or never), let the entry loop finish its
// current chunk, and only then delete: nothing is written behind the
// deletion and no child starts from a directory that is going away.
static void stop_main_thread_work() {
    request_stop();
    for (int i = 0; i < unpacking_halt_polls && unpacking_in_progress.load(); ++i) Sleep(unpacking_halt_poll_ms);
}

BOOL WINAPI console_control_handler(DWORD control_type) {
    switch (control_type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        stop_main_thread_work();
        cleanup_child_and_files();
        break;
    default:
        break;
    }
    return FALSE;
}
