#include "bootstrap/cleanup.h"

#include <wchar.h>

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

static bool is_dot_entry(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// Removes a file (DeleteFileW) or an empty directory or directory link
// (RemoveDirectoryW); a read-only one loses that attribute first.
static void remove_entry(BOOL(WINAPI* remove)(const wchar_t*), const wchar_t* path, DWORD attributes) {
    if (remove(path)) return;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY)) {
        remove(path);
    }
}

static void delete_tree(wchar_t* path, size_t length, DWORD attributes);

// Deletes the entry whose path fills path[0..length): a file, a link to a
// directory (a junction or symbolic link, removed itself and never
// followed, so nothing outside the tree is touched), or a directory with
// everything below it.
static void delete_entry(wchar_t* path, size_t length, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        remove_entry(DeleteFileW, path, attributes);
    } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        remove_entry(RemoveDirectoryW, path, attributes);
    } else {
        delete_tree(path, length, attributes);
    }
}

// Deletes the directory's entries, then the directory. Whatever cannot go
// now (a file still open elsewhere, a path too long for the buffer) stays
// for the next request. Each level adds at least two units to the path, so
// the buffer bounds the recursion.
static void delete_tree(wchar_t* path, size_t length, DWORD attributes) {
    if (length + 2 < path_buffer_capacity) {
        path[length] = L'\\';
        path[length + 1] = L'*';
        path[length + 2] = L'\0';
        WIN32_FIND_DATAW entry;
        const HANDLE search =
            FindFirstFileExW(path, FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                if (is_dot_entry(entry.cFileName)) continue;
                const size_t name_length = wcslen(entry.cFileName);
                if (length + 1 + name_length >= path_buffer_capacity) continue;
                wmemcpy(path + length + 1, entry.cFileName, name_length + 1);
                delete_entry(path, length + 1 + name_length, entry.dwFileAttributes);
            } while (FindNextFileW(search, &entry));
            FindClose(search);
        }
    }
    path[length] = L'\0';
    remove_entry(RemoveDirectoryW, path, attributes);
}

static void request_deletion() {
    // Permanent (no recycle bin), silent and without questions, in plain
    // file system calls. The shell's file operation (SHFileOperationW) took
    // about six times as long, over a millisecond per file under Wine, and
    // there followed a directory link inside the tree and deleted what it
    // pointed to. A local buffer, since the console handler's thread and the
    // main thread may both be here.
    wchar_t path[path_buffer_capacity];
    const size_t length = wcslen(target_directory);
    if (length == 0 || length >= path_buffer_capacity) return;
    wmemcpy(path, target_directory, length + 1);
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    delete_entry(path, length, attributes);
}

static bool target_directory_is_gone() {
    const DWORD attributes = GetFileAttributesW(target_directory);
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// One request, then up to 20 more with 100 ms pauses while the directory is
// still there.
static void delete_target_directory() {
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
