// Bounded copies into fixed UTF-16 buffers. Capacities count UTF-16 units
// and include the terminating NUL; a text that does not fit makes an
// immediate stop before anything is written past the buffer.
#pragma once

#include <stddef.h>

// Copies source (which may lie inside destination, behind its start) to the
// front of destination, unit by unit from the first, then writes the NUL.
void copy_string_bounded(wchar_t* destination, const wchar_t* source, size_t capacity);

// Appends source behind the text already in destination.
void append_string_bounded(wchar_t* destination, const wchar_t* source, size_t capacity);

// Appends one unit behind the text already in destination.
void append_char_bounded(wchar_t* destination, wchar_t unit, size_t capacity);
