#include "bootstrap/child_process.h"

#include <wchar.h>

#include "bootstrap/cleanup.h"
#include "bootstrap/command_line.h"
#include "bootstrap/end_session_window.h"
#include "bootstrap/run_state.h"
#include "bootstrap/stop_request.h"
#include "bootstrap/unpacked_signal.h"
#include "bootstrap/windowed_run.h"
#include "errors/fatal.h"
#include "errors/messages.h"
#include "paths/bounded_string.h"

static wchar_t own_module_path[path_buffer_capacity];
static wchar_t child_command_line[child_command_line_capacity];
// One argument of the own command line at a time; none is longer than the
// line, which the system bounds at 32767 units.
static wchar_t split_argument[child_command_line_capacity];

// Open until the process ends: closing it would end the child.
static HANDLE child_job;

static void fetch_own_module_path() {
    if (own_module_path[0] != L'\0') return;
    if (GetModuleFileNameW(nullptr, own_module_path, path_buffer_capacity) == 0) stop_immediately();
}

static bool needs_quotes(const wchar_t* argument) {
    // An empty argument would vanish between two blanks: it is written as "".
    return argument[0] == L'\0' || wcspbrk(argument, L" \t\n\v\"") != nullptr;
}

void append_quoted_argument(wchar_t* command_line, const wchar_t* argument, size_t capacity) {
    if (!needs_quotes(argument)) {
        append_string_bounded(command_line, argument, capacity);
        return;
    }
    // The inverse of the splitting rules: 2n backslashes before a quote give
    // n backslashes and end the quoted part, 2n+1 give n backslashes and a
    // literal quote; backslashes anywhere else are literal.
    append_char_bounded(command_line, L'"', capacity);
    const wchar_t* p = argument;
    for (;;) {
        size_t backslashes = 0;
        while (*p == L'\\') {
            ++backslashes;
            ++p;
        }
        if (*p == L'\0') {
            // Doubled so the closing quote stays a delimiter.
            for (size_t i = 0; i < backslashes * 2; ++i) append_char_bounded(command_line, L'\\', capacity);
            break;
        }
        const size_t count = *p == L'"' ? backslashes * 2 + 1 : backslashes;
        for (size_t i = 0; i < count; ++i) append_char_bounded(command_line, L'\\', capacity);
        append_char_bounded(command_line, *p, capacity);
        ++p;
    }
    append_char_bounded(command_line, L'"', capacity);
}

// The process's own command line, split and re-quoted with the module file
// name as the first argument.
static wchar_t* build_child_command_line() {
    child_command_line[0] = L'\0';
    fetch_own_module_path();
    command_line_cursor cursor{GetCommandLineW(), true};
    // What the user typed as the program's name goes to the child in
    // PELORA_ORIGINAL_ARGV0; the child itself is started by its module name.
    next_command_line_argument(&cursor, split_argument, child_command_line_capacity);
    append_quoted_argument(child_command_line, own_module_path, child_command_line_capacity);
    while (next_command_line_argument(&cursor, split_argument, child_command_line_capacity)) {
        append_char_bounded(child_command_line, L' ', child_command_line_capacity);
        append_quoted_argument(child_command_line, split_argument, child_command_line_capacity);
    }
    return child_command_line;
}

// A job that ends the child when the parent's handle to it closes, which
// happens however the parent ends (also when it is killed). The child's own
// children break away silently, so a process the application starts on
// purpose outlives it as before. Null when the system will not make one.
static HANDLE create_child_job() {
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// What the end-session window does on WM_ENDSESSION: the system may end
// the process once the window's procedure returns, so it never does.
[[noreturn]] static void end_session_requested() {
    request_stop(stop_reason::closing);
    wait_for_the_run_to_end(stop_reason::closing);
}

child_wait wait_for_child_or_stop(HANDLE child) {
    const HANDLE handles[2] = {child, stop_event()};
    const DWORD count = handles[1] != nullptr ? 2 : 1;
    const DWORD wait = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    if (wait == WAIT_OBJECT_0) return child_wait::ended;
    if (wait == WAIT_OBJECT_0 + 1) return child_wait::stop_requested;
    return child_wait::failed;
}

// Windows 10's attribute that puts a new process in jobs; windows.h
// declares it only for _WIN32_WINNT 0x0A00: ProcThreadAttributeValue(13,
// thread FALSE, input TRUE, additive FALSE).
static constexpr DWORD_PTR job_list_attribute = 0x2000D;

void start_child() {
    wchar_t* const command_line = build_child_command_line();
    end_run_if_stop_requested();
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.StartupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    if (windowed_run != nullptr) windowed_run->prepare_child_start(&startup.StartupInfo);

    // Same console and process group as the parent, so console events reach
    // the child too; no environment block, so the child inherits the
    // variables the parent has just set. The job's handle is not
    // inheritable: the child must not hold its own job open. The signal's
    // event is.
    if (!prepare_unpacked_signal()) fatal_error_with_code(launch_child_message, GetLastError());
    child_job = create_child_job();
    // In the job from its creation where the system allows it (Windows 10,
    // Wine 8). CreateProcessW makes the first thread suspended and resumes
    // it just before it returns, so a parent killed inside the call left a
    // suspended child, in no job, for good: 10 of 10 parents killed as
    // their child appeared, under Wine. In the job, the child goes with the
    // parent's handle to it. Elsewhere it joins the job once created;
    // nothing of the application runs before that, since the child waits
    // for the parent's signal.
    alignas(8) static unsigned char attribute_buffer[256];
    const auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer);
    SIZE_T attributes_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributes_size);
    bool joined_at_creation = child_job != nullptr && attributes_size <= sizeof attribute_buffer &&
                              InitializeProcThreadAttributeList(attributes, 1, 0, &attributes_size) &&
                              UpdateProcThreadAttribute(attributes, 0, job_list_attribute, &child_job,
                                                        sizeof child_job, nullptr, nullptr);
    if (joined_at_creation) startup.lpAttributeList = attributes;
    PROCESS_INFORMATION child{};
    BOOL created = CreateProcessW(own_module_path, command_line, nullptr, nullptr, TRUE,
                                  NORMAL_PRIORITY_CLASS | (joined_at_creation ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                  nullptr, nullptr, &startup.StartupInfo, &child);
    if (!created && joined_at_creation) {
        // A parent in a job the child's job cannot nest in: without it.
        joined_at_creation = false;
        created = CreateProcessW(own_module_path, command_line, nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS,
                                 nullptr, nullptr, &startup.StartupInfo, &child);
    }
    const DWORD create_error = GetLastError();
    if (startup.lpAttributeList != nullptr) DeleteProcThreadAttributeList(attributes);
    forget_unpacked_signal_variable();
    if (!created) fatal_error_with_code(launch_child_message, create_error);
    // A parent in a job that forbids this (before Windows 8, or one without
    // breakaway) goes on without.
    if (child_job != nullptr && !joined_at_creation && !AssignProcessToJobObject(child_job, child.hProcess)) {
        CloseHandle(child_job);
        child_job = nullptr;
    }
    running_child_process.store(child.hProcess);
    // From here on a stop or a fatal error ends the child with the run.
    CloseHandle(child.hThread);
    if (stop_requested.load()) end_run_after_stop(child.hProcess);
}

DWORD release_child_and_wait() {
    const HANDLE child = running_child_process.load();
    end_run_if_stop_requested();
    child_released.store(true);
    if (!signal_unpacked()) fatal_error_with_code(launch_child_message, GetLastError());
    // The window's thread waits a while before it loads user32 (see
    // end_session_window.h): a short run ends before it would have to.
    start_end_session_window(child, end_session_requested);

    // The handle stays open until the process ends: another thread may
    // still reach it through running_child.
    switch (wait_for_child_or_stop(child)) {
    case child_wait::ended:
        running_child_process.store(nullptr);
        return read_child_exit_code(child);
    case child_wait::stop_requested:
        end_run_after_stop(child);
    case child_wait::failed:
        break;
    }
    // Without a working wait the parent cannot tell when the child ends;
    // the fatal end terminates it before anything is deleted.
    fatal_error_with_code(wait_for_child_message, GetLastError());
}

DWORD launch_child_and_wait() {
    start_child();
    return release_child_and_wait();
}
