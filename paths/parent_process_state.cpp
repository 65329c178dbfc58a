#include "paths/parent_process_state.h"

static ULONGLONG as_number(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

parent_state run_parent_state(DWORD process_id, const FILETIME& created) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process == nullptr) {
        // The one answer that means "no such process"; access denied
        // means there is one.
        return GetLastError() == ERROR_INVALID_PARAMETER ? parent_state::gone : parent_state::unknown;
    }
    parent_state state = parent_state::unknown;
    DWORD exit_code = 0;
    FILETIME started, ended, kernel, user;
    if (GetExitCodeProcess(process, &exit_code) && exit_code != STILL_ACTIVE) {
        state = parent_state::gone;
    } else if (GetProcessTimes(process, &started, &ended, &kernel, &user)) {
        // A parent makes its directory after it has started. Wine reports
        // a directory's last change as its creation time (measured), which
        // is later still, so the test holds there too.
        state = as_number(started) > as_number(created) ? parent_state::gone : parent_state::running;
    }
    CloseHandle(process);
    return state;
}
