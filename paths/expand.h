// Runtime expansion of path templates: UTF-16 templates whose placeholders in
// braces ({TEMP}, {HOME}, {PID}, {RANDOM}, ...) stand for values found at run
// time. Values that change from run to run are remembered in environment
// variables, so a child that inherits the environment expands a template to
// the same text as its parent; a remembered value is taken only in the form
// the expansion itself writes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "errors/fatal.h"

// Expands path_template into output (capacity in UTF-16 units, NUL
// included). False when the expansion stopped, with the reason in failure
// when one is given: a literal did not fit, a name is unknown, the system
// has no value for a placeholder (an unavailable shell folder, a temporary
// directory GetTempPathW refuses), or a value does not fit. A placeholder
// never adds a part of its value, nor nothing in place of it. Output then
// holds what was written before the failing part.
bool expand_template_path(wchar_t* output, const wchar_t* path_template, size_t capacity,
                          expand_failure* failure = nullptr);

// Whether expanding path_template asks shell32 for a folder ({HOME}): a
// parent loads shell32 at its start only for such a template. {CACHE_DIR}
// is found without it (paths/local_app_data.h), and asks it only as a last
// resort.
bool template_needs_shell_folder(const wchar_t* path_template);

// Appends the path of a shell folder (a CSIDL value) behind output's text.
bool append_shell_folder_path(wchar_t* output, int folder_id, size_t capacity);

// Room for the decimal text of any 64-bit value and its NUL.
constexpr size_t time_text_capacity = 24;

// The texts remembered for {TIME_US} and {TIME}, from a system time in
// 100-nanosecond intervals since 1601: the microseconds within its second as
// exactly six digits, and the whole count in decimal.
void format_time_us(int64_t system_time, wchar_t text[time_text_capacity]);
void format_time(int64_t system_time, wchar_t text[time_text_capacity]);

// The own process id in decimal ("%ld"), widened byte by byte into text of
// capacity units; a text that does not fit makes an immediate stop.
void format_own_process_id(wchar_t* text, unsigned capacity);
