#include "paths/binary_path.h"

#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include "errors/fatal.h"
#include "paths/bounded_string.h"

// Empty until first requested; filled once, then never changed.
static wchar_t resolved_binary_path[binary_path_capacity];
static wchar_t plain_binary_path[binary_path_capacity];

const wchar_t* get_binary_filename(bool resolve) {
    wchar_t* const path = resolve ? resolved_binary_path : plain_binary_path;
    if (path[0] != L'\0') return path;
    // A longer path is cut to capacity - 1 characters; the result is not
    // needed beyond that. A failure leaves the buffer empty, so the next
    // request tries again.
    GetModuleFileNameW(nullptr, path, binary_path_capacity);
    path[binary_path_capacity - 1] = L'\0';
    resolve_final_path(path, binary_path_capacity, resolve);
    if (resolve) make_short_directory_path(path, binary_path_capacity);
    return path;
}

void remove_long_path_prefix(wchar_t* path, size_t capacity) {
    // "\\?\C:\dir": the prefix only lifts the length limit of a drive path.
    if (wcsncmp(path, L"\\\\?\\", 4) == 0 && path[4] != L'\0' && path[5] == L':') {
        copy_string_bounded(path, path + 4, capacity);
    }
    // "\\?\UNC\server\share": keep from the "C" of UNC on and make it the
    // second backslash of "\\server\share".
    if (wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0) {
        copy_string_bounded(path, path + 6, capacity);
        path[0] = L'\\';
    }
}

void resolve_final_path(wchar_t* path, uint32_t capacity, bool resolve) {
    if (!resolve) return;
    // No access is asked for, only a handle to ask the name of. Directories
    // need backup semantics to be opened, so they stay as they are.
    const HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;

    // Links and junctions resolved, the volume as a drive letter.
    const DWORD length = GetFinalPathNameByHandleW(file, path, capacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(file);
    // A result this large is the size the final path would need: it was not
    // written.
    if (length >= capacity) stop_immediately();
    remove_long_path_prefix(path, capacity);
}

void make_short_directory_path(wchar_t* path, size_t capacity) {
    // Only the directory part is shortened: the last component is the name
    // the caller compares (and may not exist yet), so it is set aside.
    wchar_t* last_component = nullptr;
    wchar_t* const last_backslash = wcsrchr(path, L'\\');
    if (last_backslash != nullptr) {
        last_component = _wcsdup(last_backslash + 1);
        if (last_component == nullptr) stop_immediately();
        *last_backslash = L'\0';
    }

    // 0: the directory does not exist or has no short form to give; it then
    // stays in its long form.
    const DWORD needed = GetShortPathNameW(path, nullptr, 0);
    if (needed != 0) {
        wchar_t* const short_path = static_cast<wchar_t*>(malloc((static_cast<size_t>(needed) + 1) * sizeof(wchar_t)));
        if (short_path == nullptr) stop_immediately();
        short_path[0] = L'\0';
        short_path[needed] = L'\0';
        const DWORD length = GetShortPathNameW(path, short_path, needed);
        // The short form grew between the two calls.
        if (length > needed) stop_immediately();
        // A second call that fails keeps the directory part as it was.
        if (length != 0) copy_string_bounded(path, short_path, capacity);
        free(short_path);
    }

    if (last_component != nullptr) {
        append_char_bounded(path, L'\\', capacity);
        append_string_bounded(path, last_component, capacity);
        free(last_component);
    }
}
