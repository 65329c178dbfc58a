#include "paths/delete_tree.h"

#include <wchar.h>
#include <windows.h>

#include "paths/bounded_string.h"
#include "paths/entry_removal.h"

// The shell's file operation (SHFileOperationW) took about six times as long
// as these calls, over a millisecond per file under Wine, and there followed
// a directory link inside the tree and deleted what it pointed to.

static bool is_dot_entry(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// Removes an empty directory; a read-only one loses that attribute first.
static void remove_empty_directory(const wchar_t* path, DWORD attributes) {
    if (RemoveDirectoryW(path)) return;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY)) {
        RemoveDirectoryW(path);
    }
}

static void delete_directory_entries(const removal_root& root, wchar_t* path, size_t length, DWORD attributes);

// Deletes the entry whose path fills path[0..length): a file or file link,
// a link to a directory (a junction or symbolic link, removed itself and
// never followed), or a directory with everything below it. Nothing outside
// the tree is touched (see paths/entry_removal.h).
static void delete_entry(const removal_root& root, wchar_t* path, size_t length, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        remove_file_entry(root, path);
    } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        remove_directory_link(path);
    } else {
        delete_directory_entries(root, path, length, attributes);
    }
}

// Deletes the directory's entries, then the directory. Each level adds at
// least two units to the path, so the buffer bounds the recursion.
static void delete_directory_entries(const removal_root& root, wchar_t* path, size_t length, DWORD attributes) {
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
                delete_entry(root, path, length + 1 + name_length, entry.dwFileAttributes);
            } while (FindNextFileW(search, &entry));
            FindClose(search);
        }
    }
    path[length] = L'\0';
    remove_empty_directory(path, attributes);
}

static bool directory_is_gone(const wchar_t* directory) {
    const DWORD attributes = GetFileAttributesW(directory);
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool delete_directory_tree(const wchar_t* directory) {
    // A buffer of its own that the walk extends in place; local, since two
    // threads (the console handler's and the main one) may delete at once.
    wchar_t path[path_buffer_capacity];
    const size_t length = wcslen(directory);
    if (length > 0 && length < path_buffer_capacity) {
        wmemcpy(path, directory, length + 1);
        const DWORD attributes = GetFileAttributesW(path);
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            // The root's name as the system reports it, to tell the tree's
            // own files from links below it.
            removal_root root;
            find_removal_root(&root, directory);
            delete_entry(root, path, length, attributes);
        }
    }
    return directory_is_gone(directory);
}
