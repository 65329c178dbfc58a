// Bounded copies into fixed UTF-16 buffers. Capacities count UTF-16 units
// and include the terminating NUL; a text that does not fit makes an
// immediate stop before anything is written past the buffer.
#pragma once

#include <stddef.h>

// Capacity of the run's path buffers (the target directory, the path of a
// file being unpacked, the main DLL's path).
constexpr size_t path_buffer_capacity = 4096;

// Copies source (which may lie inside destination, behind its start) to the
// front of destination, unit by unit from the first, then writes the NUL.
void copy_string_bounded(wchar_t* destination, const wchar_t* source, size_t capacity);

// Appends source behind the text already in destination.
void append_string_bounded(wchar_t* destination, const wchar_t* source, size_t capacity);

// Appends one unit behind the text already in destination.
void append_char_bounded(wchar_t* destination, wchar_t unit, size_t capacity);

// printf-style formatting into a narrow buffer of capacity bytes, NUL
// included; a text that does not fit makes an immediate stop. It uses the
// system C runtime's formatter, not a copy linked into the program.
void format_narrow_bounded(char* destination, size_t capacity, const char* format, ...);
