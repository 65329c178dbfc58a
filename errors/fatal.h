// Early ends of a run. A fatal error prints one line and exits with status 2;
// an immediate stop ends the process at once, prints nothing and never
// returns with status 0. Both run the fatal-end hook, if one is set, after
// the line is out and before the process ends.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Status of every fatal error.
constexpr int fatal_exit_status = 2;

// Called once, on the failing thread, by the first fatal error or immediate
// stop after it is set, with the status the process is about to end with;
// it may end the process with that status itself. A fatal error inside the
// hook does not call it again. The bootstrap sets it to remove what the run
// has written, so no layer below needs to know about the run.
using fatal_end_hook = void (*)(int status);
void set_fatal_end_hook(fatal_end_hook hook);

// Where the lines of fatal ends go in a program without a console, instead
// of the standard streams: print takes each line (format and arguments, as
// for vfprintf), show makes the last one seen, once the run has been
// cleaned up and just before the process ends. Set by the windowed
// bootstrap (errors/message_box.h).
struct fatal_message_output {
    void (*print)(const char* format, va_list arguments);
    void (*show)();
};
void set_fatal_message_output(const fatal_message_output* output);

// Calls the output's show, if one is set; for the code that ends the
// process after a fatal error's hook.
void show_fatal_message();

// Writes the message and a newline to standard output, then exits with 2.
[[noreturn]] void fatal_error(const char* message);

// Writes "message ([Error code] system text)" to standard error, exits with 2.
[[noreturn]] void fatal_error_with_code(const char* message, uint32_t error_code);

// Writes "message 'path' ([Error code] system text)" to standard error,
// exits with 2.
[[noreturn]] void fatal_path_error_with_code(const char* message, const wchar_t* path, uint32_t error_code);

// Writes "message detail ([Error code] system text)" to standard error,
// exits with 2: detail says what the code alone does not.
[[noreturn]] void fatal_detailed_error_with_code(const char* message, const wchar_t* detail, uint32_t error_code);

// Names the file that could not be opened for writing on standard error and
// exits with 2.
[[noreturn]] void fatal_open_error(const wchar_t* path);

// Why a path template could not be expanded (paths/expand.h tells).
enum class expand_fault {
    none,
    template_too_long,    // the text as a whole does not fit its buffer
    unknown_placeholder,  // a name the expansion does not know
    no_value,             // the system gave no value for the placeholder
    value_too_long,       // the placeholder's value does not fit the buffer
};
struct expand_failure {
    expand_fault fault = expand_fault::none;
    const wchar_t* placeholder = nullptr;  // the placeholder's name inside the template, not terminated
    size_t placeholder_length = 0;
    uint32_t error_code = 0;               // no_value: the system's code; 0 when it gave none
    size_t capacity = 0;                   // the buffer's capacity in UTF-16 units
};

// Names the template that could not be expanded on standard error, and the
// placeholder and the reason where one is at fault; exits with 2.
[[noreturn]] void fatal_expand_error(const wchar_t* path_template, const expand_failure& failure);

// Ends the process at once, silently, with a nonzero status.
[[noreturn]] void stop_immediately();
