#include "paths/bounded_string.h"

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
