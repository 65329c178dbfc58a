// Runtime expansion of path specs: UTF-16 templates whose placeholders in
// braces ({TEMP}, {HOME}, {PID}, {RANDOM}, ...) stand for values found at run
// time. Values that change from run to run are remembered in environment
// variables, so a child that inherits the environment expands a spec to the
// same text as its parent.
#pragma once

#include <stddef.h>

// Expands spec into output (capacity in UTF-16 units, NUL included). False
// when the expansion stopped: a literal did not fit, a name is unknown, a
// shell folder is unavailable; output then holds what was written so far.
bool expand_template_path(wchar_t* output, const wchar_t* spec, size_t capacity);

// Appends the path of a shell folder (a CSIDL value) behind output's text.
bool append_shell_folder_path(wchar_t* output, int folder_id, size_t capacity);
