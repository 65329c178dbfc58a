// The rules every stored entry name must meet, for whoever writes or reads a
// block: a name is joined to the unpack directory as it stands, so one that
// could leave that directory, that Windows would open as something other
// than a file of that name, or that the bootstrap cannot hold must never be
// written, listed as good or unpacked.
//
// Exception-free and allocation-free over UTF-16 units of any 16-bit type
// (wchar_t on Windows, char16_t in onefile-pack, which also runs where
// wchar_t is 32 bits wide).
#pragma once

#include <stddef.h>

#include "payload/block_format.h"

enum class entry_name_fault {
    none,
    empty,
    too_long,               // more than max_entry_name_units
    absolute,               // starts with a separator
    drive,                  // starts with a letter and ":"
    colon,                  // ":" anywhere else: an alternate data stream
    forbidden_character,    // below 32, or one of < > " | ? *
    unpaired_surrogate,
    empty_component,        // two separators in a row, or one at the end
    dot_component,          // "." or ".."
    trailing_dot_or_space,  // Windows drops them, so the name would change
    device_name,            // CON, NUL, COM1, ... with or without extension
};

struct entry_name_verdict {
    entry_name_fault fault = entry_name_fault::none;
    // The component the fault lies in, for the component faults.
    size_t component_start = 0;
    size_t component_length = 0;
    // For device_name: the component's first device_length units, read
    // case-insensitively, are the device's name.
    size_t device_length = 0;
};

namespace entry_name_rules {

template <typename Unit>
constexpr bool is_separator(Unit unit) {
    return unit == '\\' || unit == '/';
}

template <typename Unit>
constexpr Unit ascii_upper(Unit unit) {
    return (unit >= 'a' && unit <= 'z') ? static_cast<Unit>(unit - ('a' - 'A')) : unit;
}

// Whether the first length units of text are word, compared without regard
// to ASCII letter case; word is upper-case ASCII.
template <typename Unit>
constexpr bool equals_ascii_word(const Unit* text, size_t length, const char* word) {
    size_t i = 0;
    for (; i < length; ++i) {
        if (word[i] == '\0' || ascii_upper(text[i]) != static_cast<Unit>(word[i])) return false;
    }
    return word[i] == '\0';
}

// How many units at the component's start name a device that Windows opens
// in any directory and with any extension ("dir\con.txt" is the console),
// or 0. The name ends at the first dot, without the spaces before it
// ("CON .txt" is CON); the superscript digits count as digits.
template <typename Unit>
constexpr size_t reserved_device_length(const Unit* component, size_t length) {
    size_t base = 0;
    while (base < length && component[base] != '.') ++base;
    while (base > 0 && component[base - 1] == ' ') --base;
    const char* const fixed_names[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* const name : fixed_names) {
        if (equals_ascii_word(component, base, name)) return base;
    }
    if (base != 4 || !(equals_ascii_word(component, 3, "COM") || equals_ascii_word(component, 3, "LPT"))) return 0;
    const Unit digit = component[3];
    const bool is_digit = (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
    return is_digit ? base : 0;
}

}  // namespace entry_name_rules

// Checks a stored name of count units; reports the first rule it breaks.
//  - It is not empty and holds at most max_entry_name_units units.
//  - It is relative: no separator ("\" or "/", both of which Windows
//    accepts) first, no drive ("C:"), and no ":" anywhere, which would name
//    an alternate data stream.
//  - No unit below 32 and none of < > " | ? *, which Windows refuses in
//    file names.
//  - Surrogates come in pairs, so the name has a UTF-8 form.
//  - Each component between separators is not empty, not "." or "..", does
//    not end in a dot or space, and names no reserved device.
template <typename Unit>
constexpr entry_name_verdict check_entry_name_units(const Unit* units, size_t count) {
    static_assert(sizeof(Unit) == 2, "names are UTF-16 units");
    using namespace entry_name_rules;
    entry_name_verdict verdict;
    if (count == 0) {
        verdict.fault = entry_name_fault::empty;
        return verdict;
    }
    if (count > max_entry_name_units) {
        verdict.fault = entry_name_fault::too_long;
        return verdict;
    }
    const bool starts_with_letter = (units[0] >= 'a' && units[0] <= 'z') || (units[0] >= 'A' && units[0] <= 'Z');
    if (is_separator(units[0])) {
        verdict.fault = entry_name_fault::absolute;
        return verdict;
    }
    if (count >= 2 && starts_with_letter && units[1] == ':') {
        verdict.fault = entry_name_fault::drive;
        return verdict;
    }
    for (size_t i = 0; i < count; ++i) {
        const Unit unit = units[i];
        if (unit == ':') {
            verdict.fault = entry_name_fault::colon;
            return verdict;
        }
        if (unit < 0x20 || unit == '<' || unit == '>' || unit == '"' || unit == '|' || unit == '?' || unit == '*') {
            verdict.fault = entry_name_fault::forbidden_character;
            return verdict;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
        const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
        if (high && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            ++i;
        } else if (high || low) {
            verdict.fault = entry_name_fault::unpaired_surrogate;
            return verdict;
        }
    }
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < count && !is_separator(units[end])) ++end;
        const Unit* const component = units + start;
        const size_t length = end - start;
        verdict.component_start = start;
        verdict.component_length = length;
        if (length == 0) {
            verdict.fault = entry_name_fault::empty_component;
            return verdict;
        }
        if ((length == 1 && component[0] == '.') || (length == 2 && component[0] == '.' && component[1] == '.')) {
            verdict.fault = entry_name_fault::dot_component;
            return verdict;
        }
        if (component[length - 1] == '.' || component[length - 1] == ' ') {
            verdict.fault = entry_name_fault::trailing_dot_or_space;
            return verdict;
        }
        verdict.device_length = reserved_device_length(component, length);
        if (verdict.device_length != 0) {
            verdict.fault = entry_name_fault::device_name;
            return verdict;
        }
        if (end == count) break;
        start = end + 1;
    }
    verdict.component_start = 0;
    verdict.component_length = 0;
    return verdict;
}
