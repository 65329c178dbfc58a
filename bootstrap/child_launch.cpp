#include "bootstrap/child_launch.h"

#include <wchar.h>

#include "bootstrap/cleanup.h"
#include "bootstrap/run_state.h"
#include "errors/fatal.h"
#include "paths/bounded_string.h"
#include "paths/shell32.h"

static wchar_t own_module_path[path_buffer_capacity];
static wchar_t child_command_line[child_command_line_capacity];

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

wchar_t* build_child_command_line() {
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

DWORD launch_child_and_wait() {
    fetch_own_module_path();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    wchar_t* const command_line = build_child_command_line();

    // Same console and process group as the parent, so console events reach
    // the child too; no environment block, so the child inherits the
    // variables the parent has just set.
    PROCESS_INFORMATION child{};
    if (!lock_child_start()) return terminated_child_exit_code;
    if (!CreateProcessW(own_module_path, command_line, nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS, nullptr,
                        nullptr, &startup, &child)) {
        const DWORD error = GetLastError();
        unlock_child_start(nullptr);
        fatal_error_with_code("Error, couldn't launch child", error);
    }
    unlock_child_start(child.hProcess);
    CloseHandle(child.hThread);

    DWORD exit_status = 0;
    if (child.hProcess != nullptr) {
        WaitForSingleObject(child.hProcess, INFINITE);
        exit_status = release_child_process_handle_after_exit();
    }
    return exit_status;
}
