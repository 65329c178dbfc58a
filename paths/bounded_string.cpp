#include "paths/bounded_string.h"

#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

#include "errors/fatal.h"

// Writes source at destination[offset...] with a NUL, within capacity.
static void store_at(wchar_t* destination, size_t offset, const wchar_t* source, size_t capacity) {
    size_t i = 0;
    for (; source[i] != L'\0'; ++i) {
        // Room is needed for this unit and the NUL behind it.
        if (offset + i + 1 >= capacity) stop_immediately();
        destination[offset + i] = source[i];
    }
    if (offset + i >= capacity) stop_immediately();
    destination[offset + i] = L'\0';
}

void copy_string_bounded(wchar_t* destination, const wchar_t* source, size_t capacity) {
    store_at(destination, 0, source, capacity);
}

void append_string_bounded(wchar_t* destination, const wchar_t* source, size_t capacity) {
    const size_t length = wcsnlen(destination, capacity);
    if (length >= capacity) stop_immediately();
    store_at(destination, length, source, capacity);
}

void append_char_bounded(wchar_t* destination, wchar_t unit, size_t capacity) {
    const wchar_t text[2] = {unit, L'\0'};
    append_string_bounded(destination, text, capacity);
}

void format_narrow_bounded(char* destination, size_t capacity, const char* format, ...) {
    if (capacity == 0) stop_immediately();
    va_list arguments;
    va_start(arguments, format);
    // _vsnprintf writes at most count bytes and reports -1 when the text did
    // not fit; it adds the NUL only when there is room, so one byte is kept.
    const int length = _vsnprintf(destination, capacity - 1, format, arguments);
    va_end(arguments);
    if (length < 0 || static_cast<size_t>(length) >= capacity) stop_immediately();
    destination[length] = '\0';
}
