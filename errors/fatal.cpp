#include "errors/fatal.h"

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <atomic>

#include "errors/system_text.h"

// Status of an immediate stop: the value the C runtime's abort() gives.
static constexpr UINT immediate_stop_status = 3;

static std::atomic<fatal_end_hook> end_hook{nullptr};

void set_fatal_end_hook(fatal_end_hook hook) { end_hook.store(hook); }

static const fatal_message_output* message_output;

void set_fatal_message_output(const fatal_message_output* output) { message_output = output; }

void show_fatal_message() {
    if (message_output != nullptr) message_output->show();
}

// One line of a fatal end, to stream or to the message output.
static void print_line(FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    if (message_output != nullptr) {
        message_output->print(format, arguments);
    } else {
        vfprintf(stream, format, arguments);
    }
    va_end(arguments);
}

// Taken out before the call, so it runs at most once.
static void run_end_hook(int status) {
    const fatal_end_hook hook = end_hook.exchange(nullptr);
    if (hook != nullptr) hook(status);
}

// The line first, on its way before the hook's work begins (a deletion can
// take seconds), then the hook.
static void finish_fatal_end() {
    fflush(stdout);
    fflush(stderr);
    run_end_hook(fatal_exit_status);
    // No hook, or one that returned (a process that has written nothing).
    show_fatal_message();
}

void fatal_error(const char* message) {
    print_line(stdout, "%s\n", message);
    finish_fatal_end();
    exit(fatal_exit_status);
}

// The line of the fatal errors with a code; path, when given, is named
// between the message and the code, in quotes; a detail stands there as it
// is.
static void print_error_with_code(const char* message, const wchar_t* path, uint32_t error_code,
                                  const wchar_t* detail = nullptr) {
    char text[system_error_text_capacity];
    system_error_text(error_code, text, sizeof text);
    if (path != nullptr) {
        print_line(stderr, "%s '%ls' ([Error %ld] %s)\n", message, path, static_cast<long>(error_code), text);
    } else if (detail != nullptr) {
        print_line(stderr, "%s %ls ([Error %ld] %s)\n", message, detail, static_cast<long>(error_code), text);
    } else {
        print_line(stderr, "%s ([Error %ld] %s)\n", message, static_cast<long>(error_code), text);
    }
}

void fatal_error_with_code(const char* message, uint32_t error_code) {
    print_error_with_code(message, nullptr, error_code);
    finish_fatal_end();
    exit(fatal_exit_status);
}

void fatal_path_error_with_code(const char* message, const wchar_t* path, uint32_t error_code) {
    print_error_with_code(message, path, error_code);
    finish_fatal_end();
    exit(fatal_exit_status);
}

void fatal_detailed_error_with_code(const char* message, const wchar_t* detail, uint32_t error_code) {
    print_error_with_code(message, nullptr, error_code, detail);
    finish_fatal_end();
    exit(fatal_exit_status);
}

void fatal_open_error(const wchar_t* path) {
    print_line(stderr, "Error, failed to open '%ls' for writing.\n", path);
    finish_fatal_end();
    exit(fatal_exit_status);
}

// The texts of the expansion's failures: the template, then the
// placeholder and why, or the system's code and text.
void fatal_expand_error(const wchar_t* path_template, const expand_failure& failure) {
    const int name_length = static_cast<int>(failure.placeholder_length);
    const wchar_t* const name = failure.placeholder != nullptr ? failure.placeholder : L"";
    const unsigned long capacity = static_cast<unsigned long>(failure.capacity);
    switch (failure.fault) {
    case expand_fault::none:
        print_line(stderr, "Error, couldn't runtime expand spec '%ls'.\n", path_template);
        break;
    case expand_fault::template_too_long:
        print_line(stderr, "Error, couldn't runtime expand spec '%ls': it does not fit in %lu units.\n", path_template,
                   capacity);
        break;
    case expand_fault::unknown_placeholder:
        print_line(stderr, "Error, couldn't runtime expand spec '%ls': {%.*ls} is no placeholder.\n", path_template,
                   name_length, name);
        break;
    case expand_fault::no_value:
        if (failure.error_code != 0) {
            char text[system_error_text_capacity];
            system_error_text(failure.error_code, text, sizeof text);
            print_line(stderr, "Error, couldn't runtime expand spec '%ls': no value for {%.*ls} ([Error %ld] %s)\n",
                       path_template, name_length, name, static_cast<long>(failure.error_code), text);
        } else {
            print_line(stderr, "Error, couldn't runtime expand spec '%ls': no value for {%.*ls}.\n", path_template,
                       name_length, name);
        }
        break;
    case expand_fault::value_too_long:
        print_line(stderr,
                   "Error, couldn't runtime expand spec '%ls': the value of {%.*ls} does not fit in %lu units.\n",
                   path_template, name_length, name, capacity);
        break;
    }
    finish_fatal_end();
    exit(fatal_exit_status);
}

void stop_immediately() {
    run_end_hook(static_cast<int>(immediate_stop_status));
    show_fatal_message();
    // abort() in the Microsoft C runtime may print "This application has
    // requested the Runtime to terminate it..." or raise an error-report
    // dialog. Terminating the own process says nothing, flushes no stream,
    // runs no exit handler and does not return.
    TerminateProcess(GetCurrentProcess(), immediate_stop_status);
    abort();
}
