#include "cache/in_use_mark.h"

// The mark's handle; null while there is none. Only the thread that starts
// the run sets it.
static HANDLE mark;

HANDLE open_directory_to_mark(const wchar_t* directory) {
    // FILE_LIST_DIRECTORY is a data access (FILE_READ_DATA): an open that
    // shares no reading conflicts with it, on Windows and in Wine's server
    // alike. FILE_FLAG_OPEN_REPARSE_POINT: a link in the directory's place
    // is not followed. READ_CONTROL and FILE_READ_ATTRIBUTES: the check
    // that the directory is the user's alone reads its owner, DACL and
    // attributes through the same handle.
    return CreateFileW(directory, FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

void keep_as_mark(HANDLE handle) {
    // The new mark first: no moment without one.
    release_cache_directory_mark();
    mark = handle;
}

bool mark_cache_directory_in_use(const wchar_t* directory) {
    const HANDLE handle = open_directory_to_mark(directory);
    if (handle == INVALID_HANDLE_VALUE) return false;
    keep_as_mark(handle);
    return true;
}

void release_cache_directory_mark() {
    if (mark == nullptr) return;
    CloseHandle(mark);
    mark = nullptr;
}

HANDLE open_unused_directory(const wchar_t* path) {
    return CreateFileW(path, DELETE | FILE_LIST_DIRECTORY | SYNCHRONIZE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}
