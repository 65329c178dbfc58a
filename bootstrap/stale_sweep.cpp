#include "bootstrap/stale_sweep.h"

#include <wchar.h>

#include "bootstrap/run_state.h"
#include "cache/cache_record.h"
#include "cache/old_directories.h"
#include "cache/private_directory_check.h"
#include "paths/bounded_string.h"
#include "paths/decimal_number.h"
#include "paths/delete_tree.h"

static constexpr wchar_t run_directory_prefix[] = L"onefile_";
static constexpr size_t time_digits = 6;
static constexpr size_t token_length = 11;

static bool is_digit(wchar_t unit) { return unit >= L'0' && unit <= L'9'; }

static bool is_token_unit(wchar_t unit) {
    return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z') || is_digit(unit) || unit == L'-' ||
           unit == L'_';
}

bool parse_run_directory_name(const wchar_t* name, DWORD* process_id) {
    const size_t prefix_length = wcslen(run_directory_prefix);
    if (wcsncmp(name, run_directory_prefix, prefix_length) != 0) return false;
    // The id as "%ld" writes it: digits, no sign, no leading zero.
    uint64_t id = 0;
    const wchar_t* p = read_decimal_prefix(name + prefix_length, max_process_id, &id);
    if (p == nullptr || *p++ != L'_') return false;
    for (size_t i = 0; i < time_digits; ++i, ++p) {
        if (!is_digit(*p)) return false;
    }
    if (*p++ != L'_') return false;
    // The token's alphabet holds "_" too, so its end is found by length.
    for (size_t i = 0; i < token_length; ++i, ++p) {
        if (!is_token_unit(*p)) return false;
    }
    if (*p != L'\0') return false;
    *process_id = static_cast<DWORD>(id);
    return true;
}

// The folder the sweep looks in, with room for a name behind it.
static wchar_t sweep_folder[path_buffer_capacity];
// Set once the sweep of stale run directories has finished; null before it
// starts.
static HANDLE sweep_done;
// Nonzero while the sweep has a thread of its own.
static DWORD sweep_thread_id;
// The cache directory whose old builds the thread removes next, once
// handed over (old_builds_handed_over, under the lock): a lock and a
// condition, which cost the process no handle.
static wchar_t old_builds_cache_directory[path_buffer_capacity];
static bool old_builds_handed_over;
// Set once the thread has removed the old builds handed over, under the
// same lock.
static bool old_builds_removed;
// Whether anything but the cache and its lock file stood beside the cache
// when the old builds were handed over: else the end of run_code waits for
// nothing (a thread that has just started takes milliseconds under Wine
// before it has even listed the folder).
static bool old_builds_to_wait_for;
static SRWLOCK hand_over_lock = SRWLOCK_INIT;
static CONDITION_VARIABLE hand_over_changed = CONDITION_VARIABLE_INIT;
// Reserved, not committed: the sweep keeps a few paths of 8 KiB at once. An
// old build's removal holds about 52 KiB of them at its deepest (the
// listing of the cache's folder and the build's rename, 25 KiB; the tree
// removal and one file's, 26 KiB; measured with -fstack-usage), besides
// what the system's own calls take: too close to the 64 KiB the sweep of
// run directories alone had, and an overflow would end the application.
static constexpr SIZE_T sweep_thread_stack_size = 256 * 1024;

// The search pattern of run directories in folder: folder, a backslash
// unless it ends in one, "onefile_*". Returns the length of what comes
// before the name (where a found name goes), 0 for an empty folder.
static size_t run_directory_pattern(wchar_t pattern[path_buffer_capacity], const wchar_t* folder) {
    copy_string_bounded(pattern, folder, path_buffer_capacity);
    size_t parent_length = wcslen(pattern);
    if (parent_length == 0) return 0;
    if (pattern[parent_length - 1] != L'\\') {
        append_string_bounded(pattern, L"\\", path_buffer_capacity);
        ++parent_length;
    }
    append_string_bounded(pattern, run_directory_prefix, path_buffer_capacity);
    append_string_bounded(pattern, L"*", path_buffer_capacity);
    return parent_length;
}

static void remove_stale_run_directories() {
    wchar_t path[path_buffer_capacity];
    const size_t parent_length = run_directory_pattern(path, sweep_folder);
    if (parent_length == 0) return;

    WIN32_FIND_DATAW entry;
    const HANDLE search =
        FindFirstFileExW(path, FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (stop_requested.load()) break;
        DWORD process_id = 0;
        // Directories only: a file or a link named like a run's is not ours.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            !parse_run_directory_name(entry.cFileName, &process_id)) {
            continue;
        }
        if (parent_length + wcslen(entry.cFileName) >= path_buffer_capacity) continue;
        wcscpy(path + parent_length, entry.cFileName);
        if (run_parent_state(process_id, entry.ftCreationTime) != parent_state::gone) continue;
        // What a run makes: the user's own, private, no link.
        if (!is_private_directory(path)) continue;
        // One pass, no retries: what is still in use stays for a later start.
        delete_directory_tree(path, removal_threads::calling_thread_only);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
}

// On the sweep's thread: removes the old builds handed over and says so
// to finish_old_build_removal.
static void remove_handed_over_old_builds() {
    remove_old_cache_directories(old_builds_cache_directory, removal_threads::calling_thread_only);
    AcquireSRWLockExclusive(&hand_over_lock);
    old_builds_removed = true;
    ReleaseSRWLockExclusive(&hand_over_lock);
    WakeAllConditionVariable(&hand_over_changed);
}

static DWORD WINAPI sweep_thread(void*) {
    // Background mode lowers the thread's I/O priority too, where the system
    // has it; else the lowest priority of its class.
    if (!SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN)) {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
    }
    // Old builds that came with the thread (a start from a complete cache)
    // go first: the end of a run_code that returned waits for them alone,
    // not for stale run directories, which fresh runs wait for.
    AcquireSRWLockExclusive(&hand_over_lock);
    const bool old_builds_first = old_builds_handed_over;
    ReleaseSRWLockExclusive(&hand_over_lock);
    if (old_builds_first) remove_handed_over_old_builds();
    remove_stale_run_directories();
    if (sweep_done != nullptr) SetEvent(sweep_done);
    if (!old_builds_first) {
        // Old builds, if a start in the application's own process hands
        // them over: else the thread waits here for good.
        AcquireSRWLockExclusive(&hand_over_lock);
        while (!old_builds_handed_over) SleepConditionVariableSRW(&hand_over_changed, &hand_over_lock, INFINITE, 0);
        ReleaseSRWLockExclusive(&hand_over_lock);
        remove_handed_over_old_builds();
    }
    // Then the check of a large cache's every entry, which the start left
    // for beside the application (cache/cache_record.h): what it finds only
    // removes the completion record, and it prints nothing. The record is
    // the start's own until the hand-over (a first start that lost the race
    // to another start's copy reads that copy's record while the sweep runs).
    // Nothing waits for it: it goes on while the process lives.
    finish_pending_cache_check();
    // The thread does not end: under Wine an ending thread runs the C
    // library's thread teardown, which the end of the process must not cut
    // in half (see end_session_window.h); waiting, it is safe to end.
    Sleep(INFINITE);
    return 0;
}

void start_stale_sweep(const wchar_t* folder) {
    copy_string_bounded(sweep_folder, folder, path_buffer_capacity);
    // Manual reset: every later wait sees it.
    sweep_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE thread = sweep_done == nullptr ? nullptr
                                                : CreateThread(nullptr, sweep_thread_stack_size, sweep_thread, nullptr,
                                                               STACK_SIZE_PARAM_IS_A_RESERVATION, &sweep_thread_id);
    if (thread == nullptr) {
        sweep_thread_id = 0;
        remove_stale_run_directories();
        if (sweep_done != nullptr) SetEvent(sweep_done);
        return;
    }
    CloseHandle(thread);
}

// Whether folder holds a directory named like a run's (alive or not: its
// parent is looked at by the sweep).
static bool any_run_directory_in(const wchar_t* folder) {
    wchar_t pattern[path_buffer_capacity];
    if (run_directory_pattern(pattern, folder) == 0) return false;
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    do {
        DWORD process_id = 0;
        found = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                parse_run_directory_name(entry.cFileName, &process_id);
    } while (!found && FindNextFileW(search, &entry));
    FindClose(search);
    return found;
}

void start_sweep_beside_application(const wchar_t* folder, const wchar_t* cache_directory) {
    // Two listings on this thread: a start between updates has nothing to
    // remove.
    old_builds_to_wait_for = old_cache_directories_may_be_present(cache_directory);
    if (!any_run_directory_in(folder) && !cache_record_check_pending() && !old_builds_to_wait_for) return;
    copy_string_bounded(old_builds_cache_directory, cache_directory, path_buffer_capacity);
    old_builds_handed_over = true;
    copy_string_bounded(sweep_folder, folder, path_buffer_capacity);
    const HANDLE thread = CreateThread(nullptr, sweep_thread_stack_size, sweep_thread, nullptr,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, &sweep_thread_id);
    // Without a thread nothing goes now: the application must not wait for
    // it, and a later start removes the same.
    if (thread == nullptr) {
        sweep_thread_id = 0;
        return;
    }
    CloseHandle(thread);
}

void sweep_old_cache_directories(const wchar_t* cache_directory) {
    // Alone on this thread too: removal threads would still be ending
    // while the application starts. A large cache's check of every entry
    // is left to the next start then: it would delay this one.
    if (sweep_thread_id == 0) {
        remove_old_cache_directories(cache_directory, removal_threads::calling_thread_only);
        return;
    }
    // One listing: whether the end of run_code has anything to wait for.
    old_builds_to_wait_for = old_cache_directories_may_be_present(cache_directory);
    AcquireSRWLockExclusive(&hand_over_lock);
    copy_string_bounded(old_builds_cache_directory, cache_directory, path_buffer_capacity);
    old_builds_handed_over = true;
    ReleaseSRWLockExclusive(&hand_over_lock);
    WakeConditionVariable(&hand_over_changed);
}

void finish_old_build_removal() {
    if (!old_builds_to_wait_for || sweep_thread_id == 0 || GetCurrentThreadId() == sweep_thread_id) return;
    AcquireSRWLockExclusive(&hand_over_lock);
    while (!old_builds_removed) SleepConditionVariableSRW(&hand_over_changed, &hand_over_lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&hand_over_lock);
}

void finish_stale_sweep(HANDLE stop_event) {
    if (sweep_done == nullptr || GetCurrentThreadId() == sweep_thread_id) return;
    const HANDLE handles[2] = {sweep_done, stop_event};
    WaitForMultipleObjects(stop_event != nullptr ? 2 : 1, handles, FALSE, INFINITE);
}
