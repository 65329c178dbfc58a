#include "cache/install_fill.h"

#include <windows.h>

#include "cache/cache_directory.h"
#include "cache/in_use_mark.h"
#include "cache/old_directories.h"
#include "cache/private_directory_check.h"
#include "errors/messages.h"
#include "errors/notice.h"
#include "paths/bounded_string.h"
#include "paths/delete_tree.h"
#include "paths/entry_removal.h"
#include "paths/random_token.h"

// Clears the cache directory's name of what is in the way. A directory
// (no link) is moved aside, and removed when it is the user's own and no
// running copy marks it; anyone else's stays, under the new name. A link
// itself goes where the system can remove it without touching its target;
// under Wine renaming a link or removing it acts on the target, so there it
// stays. False when the name could not be cleared, which the line on
// standard error explains.
static bool move_aside(const wchar_t* cache_directory) {
    const found_entry found = examine_directory(cache_directory);
    if (found == found_entry::link) {
        if (remove_directory_link(cache_directory)) return true;
        print_notice(cache_is_link_notice, cache_directory);
        return false;
    }
    wchar_t aside[path_buffer_capacity];
    copy_string_bounded(aside, cache_directory, path_buffer_capacity);
    append_string_bounded(aside, moved_aside_infix, path_buffer_capacity);
    wchar_t token[random_token_capacity];
    make_random_token(token);
    append_string_bounded(aside, token, path_buffer_capacity);
    if (!MoveFileExW(cache_directory, aside, 0)) {
        const DWORD error = GetLastError();
        if (found == found_entry::other) {
            print_notice(cache_of_another_user_notice, cache_directory);
        } else {
            print_notice_with_code(cache_not_moved_aside_notice, cache_directory, error);
        }
        return false;
    }
    if (found == found_entry::private_directory || found == found_entry::own_directory) {
        remove_moved_aside_directory(aside);
    }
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
// server, under Wine). Opened for reading only, and shared for reading and
// writing but not for deleting, so that removing an old build's lock file
// (cache/old_directories.h) fails while a start has it open. Null when it
// cannot be had, which the line on standard error explains.
static HANDLE take_install_lock(const wchar_t* cache_directory) {
    wchar_t path[path_buffer_capacity];
    copy_string_bounded(path, cache_directory, path_buffer_capacity);
    append_string_bounded(path, lock_file_suffix, path_buffer_capacity);
    const HANDLE lock = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock == INVALID_HANDLE_VALUE) {
        print_notice_with_code(cache_lock_not_opened_notice, path, GetLastError());
        return nullptr;
    }
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        OVERLAPPED range{};
        if (LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) return lock;
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION) {
            print_notice_with_code(cache_lock_not_opened_notice, path, error);
            break;
        }
        if (GetTickCount64() - start >= install_lock_wait_ms) {
            print_notice(cache_lock_held_notice, path);
            break;
        }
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
        // as it is: the first start to rename wins. The fill's mark goes
        // along with it.
        if (MoveFileExW(fill_directory, cache_directory, 0)) return install_result::installed;
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED && error != ERROR_DIR_NOT_EMPTY) {
            return install_result::not_installed;
        }
        // The winner's copy is marked before the own fill goes (which the
        // mark must not hold open any more).
        if (cache_directory_usable(cache_directory, content_hash)) {
            if (mark_cache_directory_in_use(cache_directory)) {
                delete_directory_tree(fill_directory);
                return install_result::other_copy;
            }
            // Gone since the check: the name is free for the rename.
            continue;
        }
        if (attempt == 0 && !move_aside(cache_directory)) return install_result::not_installed;
    }
    return install_result::not_installed;
}

install_result install_fill(const wchar_t* fill_directory, const wchar_t* cache_directory,
                            const unsigned char* content_hash) {
    // Marked before it has the cache's name, so no start that removes old
    // builds can take it between the rename and the mark.
    const bool marked = mark_cache_directory_in_use(fill_directory);
    const HANDLE lock = marked ? take_install_lock(cache_directory) : nullptr;
    install_result result = install_result::not_installed;
    if (lock != nullptr) {
        result = install_fill_locked(fill_directory, cache_directory, content_hash);
        OVERLAPPED range{};
        UnlockFileEx(lock, 0, 1, 0, &range);
        CloseHandle(lock);
    }
    // The fill goes at the run's end, which the mark would keep open.
    if (result == install_result::not_installed) release_cache_directory_mark();
    return result;
}
