#include "paths/entry_removal.h"

#include <stdio.h>
#include <wchar.h>

#include "paths/nt_api.h"

// Attempts at a fresh name for the placeholder that replaces a link.
static constexpr int placeholder_attempts = 16;


// Opens the entry itself for removal: FILE_FLAG_OPEN_REPARSE_POINT keeps
// the system from following a link, backup semantics admits a directory,
// and the sharing lets others keep it open (a file open without delete
// sharing still refuses DELETE access).
static HANDLE open_for_removal(const wchar_t* path) {
    return CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The name of the open file relative to its volume, or length 0.
static size_t query_handle_name(HANDLE handle, file_name_buffer* name) {
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, name, sizeof *name)) return 0;
    const size_t length = name->length_in_bytes / sizeof(wchar_t);
    return length < path_buffer_capacity ? length : 0;
}

void find_removal_root(removal_root* root, const wchar_t* path) {
    root->path = path;
    root->path_length = wcslen(path);
    root->name_length = 0;
    const HANDLE handle = open_for_removal(path);
    if (handle == INVALID_HANDLE_VALUE) return;
    file_name_buffer name;
    const size_t length = query_handle_name(handle, &name);
    CloseHandle(handle);
    if (length == 0) return;
    wmemcpy(root->name, name.units, length);
    root->name_length = length;
}

// Whether the open file is the entry of the tree at path: the system names
// it by the root's name and the rest of the path (in any letter case; a
// case difference only sends a file down the slower way below). Through a
// link the system names the link's target instead.
static bool handle_is_tree_entry(const removal_root& root, HANDLE handle, const wchar_t* path) {
    if (root.name_length == 0) return false;
    const size_t path_length = wcslen(path);
    if (path_length < root.path_length || wcsncmp(path, root.path, root.path_length) != 0) return false;
    file_name_buffer name;
    const size_t length = query_handle_name(handle, &name);
    const size_t rest_length = path_length - root.path_length;
    if (length != root.name_length + rest_length) return false;
    const int root_part = CompareStringOrdinal(name.units, static_cast<int>(root.name_length), root.name,
                                               static_cast<int>(root.name_length), TRUE);
    const int rest_part = CompareStringOrdinal(name.units + root.name_length, static_cast<int>(rest_length),
                                               path + root.path_length, static_cast<int>(rest_length), TRUE);
    return root_part == CSTR_EQUAL && rest_part == CSTR_EQUAL;
}

// Marks the open entry for deletion when the handle closes. A read-only file
// refuses that; it loses the attribute first, through the same handle.
static bool delete_on_close(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) return true;
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return false;
    if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return false;
    basic.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
    // 0 would leave the attributes unchanged; a file has at least NORMAL.
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) return false;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

enum class removal_result { removed, stays, not_tree_entry };

// Removes the entry when the handle that path opens is the tree's own. A
// name that cannot be found although the directory listed it is a link to
// nothing (the system follows it when opening), so not the tree's entry
// either; any other failure to open (a file open elsewhere without delete
// sharing) leaves it for a later attempt.
static removal_result remove_if_tree_entry(const removal_root& root, const wchar_t* path) {
    const HANDLE handle = open_for_removal(path);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const bool dangling = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return dangling ? removal_result::not_tree_entry : removal_result::stays;
    }
    removal_result result = removal_result::not_tree_entry;
    if (handle_is_tree_entry(root, handle, path)) {
        result = delete_on_close(handle) ? removal_result::removed : removal_result::stays;
    }
    CloseHandle(handle);
    return result;
}

// Puts a new empty file of our own in the place of the link at path. The
// placeholder is made beside it (same directory, so the rename stays on one
// volume) under a name no entry has yet.
static bool replace_with_placeholder(const wchar_t* path) {
    const wchar_t* const last_separator = wcsrchr(path, L'\\');
    if (last_separator == nullptr) return false;
    const size_t directory_length = static_cast<size_t>(last_separator - path);
    wchar_t placeholder[path_buffer_capacity];
    for (int attempt = 0; attempt < placeholder_attempts; ++attempt) {
        const int written = _snwprintf(placeholder, path_buffer_capacity, L"%.*ls\\~onefile-removal-%lu-%d",
                                       static_cast<int>(directory_length), path, GetCurrentThreadId(), attempt);
        if (written < 0 || static_cast<size_t>(written) >= path_buffer_capacity) return false;
        const HANDLE file =
            CreateFileW(placeholder, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return false;
        }
        CloseHandle(file);
        if (MoveFileExW(placeholder, path, MOVEFILE_REPLACE_EXISTING)) return true;
        // Our own new file, which no link can have replaced: plain removal.
        DeleteFileW(placeholder);
        return false;
    }
    return false;
}

bool remove_file_entry(const removal_root& root, const wchar_t* path) {
    const removal_result first = remove_if_tree_entry(root, path);
    if (first != removal_result::not_tree_entry) return first == removal_result::removed;
    // A link: replace it, then remove what now is our own file.
    if (!replace_with_placeholder(path)) return false;
    return remove_if_tree_entry(root, path) == removal_result::removed;
}

bool remove_directory_link(const wchar_t* path) {
    const HANDLE handle = open_for_removal(path);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // Opened without following, a link reports itself as a reparse point;
    // a handle that reports a plain directory is the link's target.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool is_link = GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
                         (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    FILE_DISPOSITION_INFO disposition{TRUE};
    const bool removed =
        is_link && SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(handle);
    return removed;
}
