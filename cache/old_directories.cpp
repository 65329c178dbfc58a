#include "cache/old_directories.h"

#include <windows.h>

#include <stdint.h>
#include <string.h>
#include <wchar.h>

#include "cache/cache_directory.h"
#include "cache/in_use_mark.h"
#include "cache/private_directory_check.h"
#include "paths/bounded_string.h"
#include "paths/decimal_number.h"
#include "paths/delete_tree.h"
#include "paths/entry_removal.h"
#include "paths/nt_api.h"
#include "paths/parent_process_state.h"
#include "paths/random_token.h"

// The forms of name beside a cache directory (cache/cache_directory.h).
enum class name_kind { other, build, moved_aside, fill };

static bool is_hash_digit(wchar_t unit) { return (unit >= L'0' && unit <= L'9') || (unit >= L'a' && unit <= L'f'); }

// Reads name; for a fill, *process_id is its maker's.
static name_kind parse_name(const wchar_t* name, DWORD* process_id) {
    for (size_t i = 0; i < cache_name_digits; ++i) {
        if (!is_hash_digit(name[i])) return name_kind::other;
    }
    const wchar_t* const rest = name + cache_name_digits;
    if (*rest == L'\0') return name_kind::build;
    const size_t aside_length = wcslen(moved_aside_infix);
    if (wcsncmp(rest, moved_aside_infix, aside_length) == 0) {
        return is_random_token(rest + aside_length) ? name_kind::moved_aside : name_kind::other;
    }
    const size_t fill_length = wcslen(fill_infix);
    if (wcsncmp(rest, fill_infix, fill_length) != 0) return name_kind::other;
    uint64_t id = 0;
    const wchar_t* const end = read_decimal_prefix(rest + fill_length, max_process_id, &id);
    if (end == nullptr || *end != L'-' || !is_random_token(end + 1)) return name_kind::other;
    *process_id = static_cast<DWORD>(id);
    return name_kind::fill;
}

static bool is_users_own(found_entry found) {
    return found == found_entry::private_directory || found == found_entry::own_directory;
}

void remove_moved_aside_directory(const wchar_t* path, removal_threads threads) {
    const HANDLE unused = open_unused_directory(path);
    if (unused == INVALID_HANDLE_VALUE) return;
    CloseHandle(unused);
    // Nobody marks a moved-aside directory anew: a copy that runs from it
    // marked it before it was moved, and keeps that handle open.
    delete_directory_tree(path, threads);
}

// FILE_RENAME_INFO with room for a name.
struct rename_record {
    FILE_RENAME_INFO info;
    wchar_t units[path_buffer_capacity];
};

// Renames the directory open at unused, in folder, to new_name: relative to
// the folder's handle, which ntdll resolves on Windows and under Wine alike.
static bool rename_open_directory(HANDLE unused, HANDLE folder, const wchar_t* new_name) {
    static rename_record record;
    const size_t length = wcslen(new_name);
    memset(&record, 0, sizeof record);
    record.info.ReplaceIfExists = FALSE;
    record.info.RootDirectory = folder;
    record.info.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    wmemcpy(record.info.FileName, new_name, length);
    io_status_record status{};
    return !nt_failed(NtSetInformationFile(unused, &status, &record, sizeof record, file_rename_information_class));
}

// An other build's directory at path (named name in folder): renamed aside
// through the handle that proves no copy marks it, then removed, and its
// lock file with it unless a start has that open.
static void remove_build_directory(const removal_root& root, HANDLE folder, const wchar_t* path, const wchar_t* name,
                                   removal_threads threads) {
    const HANDLE unused = open_unused_directory(path);
    if (unused == INVALID_HANDLE_VALUE) return;
    wchar_t aside_name[cache_name_digits + 16 + random_token_capacity];
    copy_string_bounded(aside_name, name, sizeof aside_name / sizeof aside_name[0]);
    append_string_bounded(aside_name, moved_aside_infix, sizeof aside_name / sizeof aside_name[0]);
    wchar_t token[random_token_capacity];
    make_random_token(token);
    append_string_bounded(aside_name, token, sizeof aside_name / sizeof aside_name[0]);
    const bool renamed = rename_open_directory(unused, folder, aside_name);
    CloseHandle(unused);
    if (!renamed) return;
    wchar_t aside[path_buffer_capacity];
    copy_string_bounded(aside, path, path_buffer_capacity);
    append_string_bounded(aside, moved_aside_infix, path_buffer_capacity);
    append_string_bounded(aside, token, path_buffer_capacity);
    delete_directory_tree(aside, threads);
    wchar_t lock[path_buffer_capacity];
    copy_string_bounded(lock, path, path_buffer_capacity);
    append_string_bounded(lock, lock_file_suffix, path_buffer_capacity);
    // Never through a link, and not while a start has it open (its
    // sharing leaves out deleting).
    if (GetFileAttributesW(lock) != INVALID_FILE_ATTRIBUTES) remove_file_entry(root, lock);
}

// Another build's lock file whose directory is gone: two starts that
// remove the same build at once can each find the other's removal holding
// the lock file open, and leave it. It blocks nobody (a lock is held, not
// had by existing), but it would stay for good; like the build's own, it
// is removed unless a start has it open, never through a link.
static void remove_orphaned_lock_file(const removal_root& root, wchar_t* path, size_t folder_length,
                                      const wchar_t* name, const wchar_t* own_name) {
    const size_t suffix_length = wcslen(lock_file_suffix);
    if (wcslen(name) != cache_name_digits + suffix_length) return;
    if (wcscmp(name + cache_name_digits, lock_file_suffix) != 0) return;
    for (size_t i = 0; i < cache_name_digits; ++i) {
        if (!is_hash_digit(name[i])) return;
    }
    if (wcsncmp(name, own_name, cache_name_digits) == 0) return;
    path[folder_length] = L'\0';
    append_string_bounded(path, name, path_buffer_capacity);
    // While the build's directory is there, its lock goes with it; a lock
    // a start holds open (to install a fill) cannot be removed.
    path[folder_length + cache_name_digits] = L'\0';
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) return;
    path[folder_length + cache_name_digits] = lock_file_suffix[0];
    remove_file_entry(root, path);
}

// The folder's entries, each looked at once. everything: all the kinds of
// remove_old_cache_directories; else only this build's fills.
static void remove_beside(const wchar_t* cache_directory, bool everything, removal_threads threads) {
    wchar_t path[path_buffer_capacity];
    copy_string_bounded(path, cache_directory, path_buffer_capacity);
    wchar_t* const last_separator = wcsrchr(path, L'\\');
    if (last_separator == nullptr) return;
    const size_t folder_length = static_cast<size_t>(last_separator + 1 - path);
    wchar_t own_name[cache_name_digits + 1];
    copy_string_bounded(own_name, last_separator + 1, cache_name_digits + 1);
    HANDLE folder = INVALID_HANDLE_VALUE;
    // The folder's path, which the removal root keeps pointing to. Found
    // before the search opens the folder, which it shares with no deleting
    // (Wine).
    static wchar_t folder_path[path_buffer_capacity];
    static removal_root root;
    if (everything) {
        copy_string_bounded(folder_path, path, path_buffer_capacity);
        folder_path[folder_length - 1] = L'\0';
        find_removal_root(&root, folder_path);
        folder = CreateFileW(folder_path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    }
    // "<folder>\*" for everything, "<cache>.fill-*" for this build's fills.
    if (everything) {
        path[folder_length] = L'\0';
    } else {
        append_string_bounded(path, fill_infix, path_buffer_capacity);
    }
    append_string_bounded(path, L"*", path_buffer_capacity);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW(path, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
        return;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            if (everything) remove_orphaned_lock_file(root, path, folder_length, found.cFileName, own_name);
            continue;
        }
        DWORD process_id = 0;
        const name_kind kind = parse_name(found.cFileName, &process_id);
        if (kind == name_kind::other) continue;
        const bool own_build = wcsncmp(found.cFileName, own_name, cache_name_digits) == 0;
        if (!everything && !(kind == name_kind::fill && own_build)) continue;
        if (kind == name_kind::build && own_build) continue;
        path[folder_length] = L'\0';
        append_string_bounded(path, found.cFileName, path_buffer_capacity);
        const found_entry entry = examine_directory(path);
        switch (kind) {
        case name_kind::fill:
            // The process that made the fill, as for a run's directory.
            if (entry == found_entry::private_directory &&
                run_parent_state(process_id, found.ftCreationTime) == parent_state::gone) {
                delete_directory_tree(path, threads);
            }
            break;
        case name_kind::moved_aside:
            if (is_users_own(entry)) remove_moved_aside_directory(path, threads);
            break;
        case name_kind::build:
            if (is_users_own(entry) && folder != INVALID_HANDLE_VALUE) {
                remove_build_directory(root, folder, path, found.cFileName, threads);
            }
            break;
        case name_kind::other:
            break;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
}

bool old_cache_directories_may_be_present(const wchar_t* cache_directory) {
    wchar_t pattern[path_buffer_capacity];
    copy_string_bounded(pattern, cache_directory, path_buffer_capacity);
    wchar_t* const last_separator = wcsrchr(pattern, L'\\');
    if (last_separator == nullptr) return false;
    const wchar_t* const own_name = cache_directory + (last_separator + 1 - pattern);
    last_separator[1] = L'\0';
    append_string_bounded(pattern, L"*", path_buffer_capacity);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    // A folder that cannot be listed now is not listed by the removal either.
    if (search == INVALID_HANDLE_VALUE) return false;
    const size_t own_length = wcslen(own_name);
    bool present = false;
    do {
        const wchar_t* const name = found.cFileName;
        const bool dots = wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0;
        // The own build's directory and its lock file are all a folder
        // holds between updates; anything else may be for the removal.
        const bool own = wcsncmp(name, own_name, own_length) == 0 &&
                         (name[own_length] == L'\0' || wcscmp(name + own_length, lock_file_suffix) == 0);
        present = !dots && !own;
    } while (!present && FindNextFileW(search, &found));
    FindClose(search);
    return present;
}

void remove_abandoned_fills(const wchar_t* cache_directory) {
    remove_beside(cache_directory, false, removal_threads::up_to_four);
}

void remove_old_cache_directories(const wchar_t* cache_directory, removal_threads threads) {
    remove_beside(cache_directory, true, threads);
}
