#include "bootstrap/cleanup.h"

#include "bootstrap/run_state.h"
#include "bootstrap/stale_sweep.h"
#include "bootstrap/stop_request.h"
#include "paths/delete_tree.h"
#include "payload/unpack.h"

static constexpr DWORD deletion_pause_ms = 100;
// The child's grace is waited for in slices, so a stricter request that
// comes meanwhile shortens it.
static constexpr DWORD grace_slice_ms = 100;
static constexpr DWORD exit_code_poll_ms = 10;

void delete_target_directory() {
    if (!unpacking_started.load() || keep_target_directory.load()) return;
    // A file can stay locked for a moment after the child has ended (a
    // scanner or indexer looking at it): retry while the time allows.
    const DWORD retries = deletion_retry_ms() / deletion_pause_ms;
    for (DWORD i = 0; !delete_directory_tree(target_directory) && i < retries; ++i) Sleep(deletion_pause_ms);
}

// True once the child has ended, within about timeout_ms. A handle that
// cannot be waited on is watched through its exit code instead.
static bool wait_until_ended(HANDLE child, DWORD timeout_ms) {
    const DWORD wait = WaitForSingleObject(child, timeout_ms);
    if (wait == WAIT_OBJECT_0) return true;
    if (wait == WAIT_TIMEOUT) return false;
    for (DWORD waited = 0;; waited += exit_code_poll_ms) {
        DWORD code = 0;
        if (GetExitCodeProcess(child, &code) && code != STILL_ACTIVE) return true;
        if (waited >= timeout_ms) return false;
        Sleep(exit_code_poll_ms);
    }
}

child_end terminate_child(HANDLE child) {
    if (TerminateProcess(child, terminated_child_exit_code)) {
        // Its files are free only once it has gone.
        return {wait_until_ended(child, terminated_child_wait_ms), terminated_child_exit_code};
    }
    // Refused: it has ended by itself meanwhile, or the handle does not
    // allow it.
    DWORD code = 0;
    if (GetExitCodeProcess(child, &code) && code != STILL_ACTIVE) return {true, code};
    return {false, terminated_child_exit_code};
}

child_end stop_child_within_grace(HANDLE child) {
    for (;;) {
        const DWORD left = child_grace_left_ms();
        if (left == 0) break;
        const DWORD wait = WaitForSingleObject(child, left < grace_slice_ms ? left : grace_slice_ms);
        if (wait == WAIT_OBJECT_0) return {true, read_child_exit_code(child)};
        // A wait that fails cannot tell when the child ends: end it now.
        if (wait != WAIT_TIMEOUT) break;
    }
    return terminate_child(child);
}

DWORD read_child_exit_code(HANDLE child) {
    DWORD code = 1;
    if (!GetExitCodeProcess(child, &code)) code = 1;
    return code;
}

void end_run(DWORD status) {
    delete_target_directory();
    end_process(status);
}

void end_run_after_stop(HANDLE child) {
    child_end end{true, terminated_child_exit_code};
    if (child != nullptr && !child_released.load()) {
        // Still waiting for the directory: it has nothing of its own to
        // finish, and whatever it ended with (under Wine Ctrl+C ends it with
        // 0) is not the application's status.
        end = {terminate_child(child).ended, terminated_child_exit_code};
    } else if (child != nullptr) {
        end = stop_child_within_grace(child);
    }
    // Nothing is deleted under a child that may still be running.
    if (end.ended) delete_target_directory();
    end_process(end.status);
}

void end_run_if_stop_requested() {
    if (stop_requested.load()) end_run_after_stop(running_child());
}

void clean_up_after_fatal_error(int status) {
    close_unpack_file();
    const HANDLE child = running_child();
    const bool child_ended = child == nullptr || terminate_child(child).ended;
    finish_stale_sweep(stop_event());
    if (child_ended) delete_target_directory();
    end_process(static_cast<DWORD>(status));
}
