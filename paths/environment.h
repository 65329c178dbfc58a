// The process environment. Names are ASCII, widened byte by byte; values
// are UTF-16. A read returns a heap copy that the caller owns.
#pragma once

// The value, or null when the variable is absent, empty, or its copy cannot
// be allocated.
wchar_t* get_environment_variable(const char* name);
wchar_t* get_environment_variable_wide(const wchar_t* name);

// False when the system could not set it (out of memory).
bool set_environment_variable(const char* name, const wchar_t* value);
void unset_environment_variable(const char* name);

// Widens an ASCII text one byte at a time into a buffer of capacity units;
// a byte that is not exactly one UTF-16 unit, or a text that does not fit,
// makes an immediate stop.
void widen_ascii_bounded(wchar_t* destination, const char* text, unsigned capacity);
