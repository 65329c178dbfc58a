// Splitting the process's own command line into its arguments, the way the
// system's CommandLineToArgvW does, without loading shell32: that module
// brings user32, gdi32 and the rest of the shell stack into the process, which
// costs a parent-mode start about 40 ms under Wine.
#pragma once

#include <stddef.h>

// Where the next argument of a command line starts. Begin with
// command_line_cursor{line, true}: the first argument is the program name,
// which follows rules of its own.
struct command_line_cursor {
    const wchar_t* next;
    bool at_program_name;
};

// Copies the next argument into argument, a buffer of capacity units (NUL
// included), and moves the cursor behind it; an argument that does not fit
// makes an immediate stop. False when no argument is left. A line that is
// empty from the start still yields the program name, empty: the system's
// function reports the module's path there, which the child's command line
// replaces anyway.
bool next_command_line_argument(command_line_cursor* cursor, wchar_t* argument, size_t capacity);
