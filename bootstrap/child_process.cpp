#include "bootstrap/child_process.h"

#include <wchar.h>

#include "bootstrap/run_state.h"
#include "errors/fatal.h"
#include "paths/bounded_string.h"
#include "paths/shell32.h"

static wchar_t own_module_path[path_buffer_capacity];
static wchar_t child_command_line[child_command_line_capacity];

// Sharing the child's handle between two threads. The main thread is the
// only one that writes and closes it; the handler's thread uses it only while
// holding the lock, and the main thread takes the lock to publish it, and to
// close it and leave null. So the handle is closed exactly once, nobody uses
// it after that, and the main thread never reads an exit code through a
// closed handle. The handler holds the lock during its 5 s wait; that wait
// ends as soon as the child does, which is also when the main thread wants
// the lock.
static SRWLOCK child_handle_lock = SRWLOCK_INIT;
static HANDLE child_process_handle;

static constexpr DWORD child_grace_ms = 5000;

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
    int argument_count = 0;
    wchar_t** const arguments = split_command_line(GetCommandLineW(), &argument_count);
    // The system could not split the command line (it is out of memory, or
    // shell32 is missing): there is nothing sound to pass on.
    if (arguments == nullptr) stop_immediately();
    child_command_line[0] = L'\0';
    fetch_own_module_path();
    // What the user typed as the program's name goes to the child in
    // PELORA_ORIGINAL_ARGV0; the child itself is started by its module name.
    if (argument_count > 0) arguments[0] = own_module_path;
    for (int i = 0; i < argument_count; ++i) {
        if (arguments[i] == nullptr) stop_immediately();
        if (i > 0) append_char_bounded(child_command_line, L' ', child_command_line_capacity);
        append_quoted_argument(child_command_line, arguments[i], child_command_line_capacity);
    }
    return child_command_line;
}

bool start_child_unless_stop_requested(const wchar_t* application, wchar_t* command_line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

    AcquireSRWLockExclusive(&child_handle_lock);
    if (stop_requested.load()) {
        ReleaseSRWLockExclusive(&child_handle_lock);
        return false;
    }
    // Same console and process group as the parent, so console events reach
    // the child too; no environment block, so the child inherits the
    // variables the parent has just set.
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(application, command_line, nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                        &startup, &child)) {
        const DWORD error = GetLastError();
        ReleaseSRWLockExclusive(&child_handle_lock);
        fatal_error_with_code("Error, couldn't launch child", error);
    }
    child_process_handle = child.hProcess;
    ReleaseSRWLockExclusive(&child_handle_lock);
    CloseHandle(child.hThread);
    return true;
}

DWORD wait_for_child_exit() {
    // Only this thread writes the handle, so it reads it without the lock.
    if (child_process_handle != nullptr) WaitForSingleObject(child_process_handle, INFINITE);
    AcquireSRWLockExclusive(&child_handle_lock);
    DWORD exit_code = 1;
    if (child_process_handle != nullptr) {
        if (!GetExitCodeProcess(child_process_handle, &exit_code)) exit_code = 1;
        CloseHandle(child_process_handle);
        child_process_handle = nullptr;
    }
    ReleaseSRWLockExclusive(&child_handle_lock);
    return exit_code;
}

DWORD launch_child_and_wait() {
    wchar_t* const command_line = build_child_command_line();
    if (!start_child_unless_stop_requested(own_module_path, command_line)) return terminated_child_exit_code;
    return wait_for_child_exit();
}

void request_stop() {
    AcquireSRWLockExclusive(&child_handle_lock);
    stop_requested.store(true);
    ReleaseSRWLockExclusive(&child_handle_lock);
}

void stop_child() {
    AcquireSRWLockExclusive(&child_handle_lock);
    if (child_process_handle != nullptr) {
        // The child shares the console and has had the same event: give it
        // the chance to end by itself.
        if (WaitForSingleObject(child_process_handle, child_grace_ms) != WAIT_OBJECT_0) {
            TerminateProcess(child_process_handle, terminated_child_exit_code);
        }
    }
    ReleaseSRWLockExclusive(&child_handle_lock);
}
