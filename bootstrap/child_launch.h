// Starts the own executable again as the child, with the same console,
// standard handles and environment, and the arguments re-quoted so the
// child's C runtime splits them into the same strings.
#pragma once

#include <stddef.h>
#include <windows.h>

constexpr size_t child_command_line_capacity = 32768;

// Starts the child, waits for it and returns its exit code (1 when it cannot
// be read). Failing to start it is fatal. After a console event has asked
// the run to stop, no child is started and the status is that of an
// interrupted process.
DWORD launch_child_and_wait();

// The process's own command line, split and re-quoted with the module file
// name as the first argument.
wchar_t* build_child_command_line();

// Appends one argument to command_line, quoted where the C runtime's
// splitting rules need it.
void append_quoted_argument(wchar_t* command_line, const wchar_t* argument, size_t capacity);
