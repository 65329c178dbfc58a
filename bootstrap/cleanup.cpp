#include "bootstrap/cleanup.h"

#include <shellapi.h>

#include "bootstrap/run_state.h"

// Sharing the child's handle between two threads. The main thread is the
// only one that closes it; the handler's thread uses it only while holding
// the lock, and the main thread takes the lock to close it and leave null.
// So the handle is closed exactly once, nobody uses it after that, and the
// main thread never reads an exit code through a closed handle. The handler
// holds the lock during its 5 s wait; that wait ends as soon as the child
// does, which is also when the main thread wants the lock.
static SRWLOCK child_handle_lock = SRWLOCK_INIT;
static HANDLE child_process_handle;

static constexpr DWORD child_grace_ms = 5000;
// How long the handler waits for the entry loop to notice a stop; it
// notices between two 32 KiB chunks.
static constexpr int unpacking_halt_polls = 1000;
static constexpr DWORD unpacking_halt_poll_ms = 10;
static constexpr int deletion_retries = 20;
static constexpr DWORD deletion_pause_ms = 100;

bool lock_child_start() {
    AcquireSRWLockExclusive(&child_handle_lock);
    if (!stop_requested.load()) return true;
    ReleaseSRWLockExclusive(&child_handle_lock);
    return false;
}

void unlock_child_start(HANDLE child) {
    child_process_handle = child;
    ReleaseSRWLockExclusive(&child_handle_lock);
}

DWORD release_child_process_handle_after_exit() {
    AcquireSRWLockExclusive(&child_handle_lock);
    DWORD exit_code = 1;
    if (child_process_handle != nullptr) {
        if (!GetExitCodeProcess(child_process_handle, &exit_code)) exit_code = 1;
        CloseHandle(child_process_handle);
        child_process_handle = nullptr;
    }
    ReleaseSRWLockExclusive(&child_handle_lock);
    return exit_code;
}

static void stop_child() {
    AcquireSRWLockExclusive(&child_handle_lock);
    if (child_process_handle != nullptr) {
        // The child shares the console and has had the same event: give it
        // the chance to end by itself.
        if (WaitForSingleObject(child_process_handle, child_grace_ms) != WAIT_OBJECT_0) {
            TerminateProcess(child_process_handle, terminated_child_exit_code);
        }
    }
    ReleaseSRWLockExclusive(&child_handle_lock);
}

static void request_deletion() {
    // SHFileOperationW takes a list of paths, each NUL-terminated, ended by
    // an empty one.
    wchar_t from[path_buffer_capacity + 1];
    size_t length = 0;
    for (; target_directory[length] != L'\0'; ++length) from[length] = target_directory[length];
    from[length] = L'\0';
    from[length + 1] = L'\0';

    SHFILEOPSTRUCTW operation{};
    operation.hwnd = nullptr;
    operation.wFunc = FO_DELETE;
    operation.pFrom = from;
    operation.pTo = L"";
    // Permanent (no recycle bin), silent, no questions, no error windows.
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    operation.fAnyOperationsAborted = FALSE;
    operation.hNameMappings = nullptr;
    operation.lpszProgressTitle = L"";
    SHFileOperationW(&operation);
}

static bool target_directory_is_gone() {
    const DWORD attributes = GetFileAttributesW(target_directory);
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void delete_target_directory() {
    request_deletion();
    // A file can stay locked for a moment after the child has ended (a
    // scanner or indexer looking at it): retry for about 2 s.
    for (int i = 0; i < deletion_retries; ++i) {
        if (target_directory_is_gone()) return;
        Sleep(deletion_pause_ms);
        request_deletion();
    }
}

void cleanup_child_and_files() {
    stop_child();
    if (!unpacking_started.load()) return;
    delete_target_directory();
}

// The main thread may be writing files or about to start the child when an
// event arrives. Ask it to stop first (under the lock, so a child start is
// either before this or never), let the entry loop finish its current chunk,
// and only then delete: nothing is written behind the deletion and no child
// starts from a directory that is going away.
static void stop_main_thread_work() {
    AcquireSRWLockExclusive(&child_handle_lock);
    stop_requested.store(true);
    ReleaseSRWLockExclusive(&child_handle_lock);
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
