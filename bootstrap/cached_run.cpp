#include "bootstrap/cached_run.h"

#include <windows.h>

#include <wchar.h>

#include "bootstrap/stale_sweep.h"
#include "errors/fatal.h"
#include "paths/delete_tree.h"
#include "paths/entry_removal.h"
#include "payload/cache_record.h"
#include "payload/private_directory_check.h"

static void append_hash_digits(wchar_t* path_template, const unsigned char* content_hash) {
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    for (size_t i = 0; i < cache_name_hash_bytes; ++i) {
        append_char_bounded(path_template, digits[content_hash[i] >> 4], path_buffer_capacity);
        append_char_bounded(path_template, digits[content_hash[i] & 15], path_buffer_capacity);
    }
}

void make_cached_templates(const cached_mode_settings& settings, wchar_t cache_directory_template[path_buffer_capacity],
                       wchar_t fill_directory_template[path_buffer_capacity]) {
    copy_string_bounded(cache_directory_template, settings.cache_template, path_buffer_capacity);
    append_char_bounded(cache_directory_template, L'\\', path_buffer_capacity);
    append_hash_digits(cache_directory_template, settings.content_hash);
    copy_string_bounded(fill_directory_template, cache_directory_template, path_buffer_capacity);
    append_string_bounded(fill_directory_template, L".fill-{PID}-{RANDOM}", path_buffer_capacity);
}

bool cache_directory_usable(const wchar_t* directory, const unsigned char* content_hash) {
    return is_private_directory(directory) && cache_record_matches(directory, content_hash);
}

void make_cache_parent_directories(const wchar_t* cache_directory) {
    wchar_t path[path_buffer_capacity];
    copy_string_bounded(path, cache_directory, path_buffer_capacity);
    wchar_t* const last = wcsrchr(path, L'\\');
    if (last == nullptr) return;
    *last = L'\0';
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) return;
    // From the top down: each level after the first that exists. A "\" at
    // the very start or behind a drive names no directory to make.
    for (wchar_t* separator = wcschr(path + 1, L'\\'); separator != nullptr; separator = wcschr(separator + 1, L'\\')) {
        if (separator[-1] == L':' || separator[-1] == L'\\') continue;
        *separator = L'\0';
        CreateDirectoryW(path, nullptr);
        *separator = L'\\';
    }
    CreateDirectoryW(path, nullptr);
}

void remove_abandoned_fills(const wchar_t* cache_directory) {
    // "<cache>.fill-<pid>-<token>"
    wchar_t pattern[path_buffer_capacity];
    copy_string_bounded(pattern, cache_directory, path_buffer_capacity);
    append_string_bounded(pattern, L".fill-*", path_buffer_capacity);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return;
    const wchar_t* const cache_name = wcsrchr(cache_directory, L'\\') + 1;
    const size_t prefix_length = wcslen(cache_name) + wcslen(L".fill-");
    wchar_t path[path_buffer_capacity];
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
        const wchar_t* const digits = found.cFileName + prefix_length;
        wchar_t* end = nullptr;
        const unsigned long process_id = wcstoul(digits, &end, 10);
        if (end == digits || *end != L'-') continue;
        // The process that made the fill, as for a run's directory.
        if (run_parent_state(process_id, found.ftCreationTime) != parent_state::gone) continue;
        copy_string_bounded(path, cache_directory, path_buffer_capacity);
        *(wcsrchr(path, L'\\') + 1) = L'\0';
        append_string_bounded(path, found.cFileName, path_buffer_capacity);
        if (is_private_directory(path)) delete_directory_tree(path);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// Clears the cache directory's name of what is in the way. A directory
// (no link) is moved aside, and removed when it is the user's own and
// private; anyone else's stays, under the new name. A link itself goes
// where the system can remove it without touching its target; under Wine
// renaming a link or removing it acts on the target, so there it stays.
// False when the name could not be cleared.
static bool move_aside(const wchar_t* cache_directory) {
    const found_entry found = examine_directory(cache_directory);
    if (found == found_entry::link) return remove_directory_link(cache_directory);
    wchar_t aside[path_buffer_capacity];
    copy_string_bounded(aside, cache_directory, path_buffer_capacity);
    append_string_bounded(aside, L".bad-", path_buffer_capacity);
    // The run's token, remembered since the fill directory was named.
    wchar_t token[16];
    if (GetEnvironmentVariableW(L"PELORA_ONEFILE_RANDOM", token, 16) == 0) return false;
    append_string_bounded(aside, token, path_buffer_capacity);
    if (!MoveFileExW(cache_directory, aside, 0)) return false;
    if (found == found_entry::private_directory) delete_directory_tree(aside);
    return true;
}

// How long a start waits for another to finish installing: each holds the
// lock for a few file system calls and one check of a cache. Only a live
// holder that stopped (suspended, or under a debugger) makes a start wait
// that long, and the start then runs from its own fill.
static constexpr ULONGLONG install_lock_wait_ms = 10000;

// The lock that makes checking what has the cache's name, moving it aside
// and renaming a fill into place one step: a byte-range lock on the file
// "<cache>.lock" beside the cache directory. Without it, a start could find
// a damaged directory, and before it moved that aside another start could
// put a good copy there, which the first would then move aside from under
// its application.
//
// The lock is held on an open handle, and the system releases it with the
// handle: when its holder closes it, ends, or is killed. The file itself
// blocks nobody: it stays once made, and a start opens it whether it is new
// or was left by a start that held it when the system went down (the
// server, under Wine). Opened for reading only and shared for reading and
// writing but not for deleting, so that removing an old build's lock file
// (see remove_other_builds) fails while a start has it open. Null when it
// cannot be had.
static HANDLE take_install_lock(const wchar_t* cache_directory) {
    wchar_t path[path_buffer_capacity];
    copy_string_bounded(path, cache_directory, path_buffer_capacity);
    append_string_bounded(path, L".lock", path_buffer_capacity);
    const HANDLE lock = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock == INVALID_HANDLE_VALUE) return nullptr;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        OVERLAPPED range{};
        if (LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) return lock;
        if (GetLastError() != ERROR_LOCK_VIOLATION || GetTickCount64() - start >= install_lock_wait_ms) break;
        Sleep(1);
    }
    CloseHandle(lock);
    return nullptr;
}

static install_result install_fill_locked(const wchar_t* fill_directory, const wchar_t* cache_directory,
                                          const unsigned char* content_hash) {
    // Twice at most: a second attempt follows moving a bad directory aside.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Without MOVEFILE_REPLACE_EXISTING a directory of that name stays
        // as it is: the first start to rename wins.
        if (MoveFileExW(fill_directory, cache_directory, 0)) return install_result::installed;
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED && error != ERROR_DIR_NOT_EMPTY) {
            return install_result::not_installed;
        }
        if (cache_directory_usable(cache_directory, content_hash)) {
            delete_directory_tree(fill_directory);
            return install_result::other_copy;
        }
        if (attempt == 0 && !move_aside(cache_directory)) return install_result::not_installed;
    }
    return install_result::not_installed;
}

install_result install_fill(const wchar_t* fill_directory, const wchar_t* cache_directory,
                            const unsigned char* content_hash) {
    const HANDLE lock = take_install_lock(cache_directory);
    if (lock == nullptr) return install_result::not_installed;
    const install_result result = install_fill_locked(fill_directory, cache_directory, content_hash);
    OVERLAPPED range{};
    UnlockFileEx(lock, 0, 1, 0, &range);
    CloseHandle(lock);
    return result;
}
