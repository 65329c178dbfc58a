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
#include <stdint.h>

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

// Letter case. Windows takes two names for one file when they have the same
// length and, unit by unit, the same upper case in its table (NTFS keeps a
// copy of it on each volume); supplementary characters are never folded.
// The packer refuses such pairs and the bootstrap sends them to one writer,
// both with upper_case() below.
//
// The evidence, measured under Wine 8 for each of the 65,536 units:
// RtlUpcaseUnicodeChar maps 1,163 of them, all to units that map back
// (a..z, a-grave.., alpha.., Cyrillic, Armenian, Georgian, fullwidth, ...),
// and CompareStringOrdinal with ignore-case takes each of them for its
// upper case. Those are upper_case_runs. Unicode's upper case (14.0) maps 27
// more, whose upper case has another lower case: U+0131 dotless i and
// U+017F long s (to I and S), U+03C2 final sigma, U+00B5 micro, the
// titlecase digraphs, the Greek symbol forms, U+1C80..U+1C88 and others.
// Wine leaves those alone, and its file lookup does not fold them; Windows'
// own table cannot be read on these machines, and it is taken to fold at
// least U+0131 with I and U+017F with S. Whether two names are one file
// cannot be checked on a user's volume when packing, so both sets fold:
// upper_case_additions. A pair refused too many costs a rename;
// a pair let through would be one file on Windows, the second replacing the
// first.
namespace entry_name_rules {

// Units first..last, every stride-th, map to unit + offset (mod 2^16).
// Sorted, not overlapping.
struct upper_case_run {
    uint16_t first;
    uint16_t last;
    uint16_t offset;
    uint16_t stride;
};

inline constexpr upper_case_run upper_case_runs[] = {
    {0x0061, 0x007A, 0xFFE0, 1}, {0x00E0, 0x00F6, 0xFFE0, 1}, {0x00F8, 0x00FE, 0xFFE0, 1},
    {0x00FF, 0x00FF, 0x0079, 1}, {0x0101, 0x012F, 0xFFFF, 2}, {0x0133, 0x0137, 0xFFFF, 2},
    {0x013A, 0x0148, 0xFFFF, 2}, {0x014B, 0x0177, 0xFFFF, 2}, {0x017A, 0x017E, 0xFFFF, 2},
    {0x0180, 0x0180, 0x00C3, 1}, {0x0183, 0x0185, 0xFFFF, 2}, {0x0188, 0x0188, 0xFFFF, 1},
    {0x018C, 0x018C, 0xFFFF, 1}, {0x0192, 0x0192, 0xFFFF, 1}, {0x0195, 0x0195, 0x0061, 1},
    {0x0199, 0x0199, 0xFFFF, 1}, {0x019A, 0x019A, 0x00A3, 1}, {0x019E, 0x019E, 0x0082, 1},
    {0x01A1, 0x01A5, 0xFFFF, 2}, {0x01A8, 0x01A8, 0xFFFF, 1}, {0x01AD, 0x01AD, 0xFFFF, 1},
    {0x01B0, 0x01B0, 0xFFFF, 1}, {0x01B4, 0x01B6, 0xFFFF, 2}, {0x01B9, 0x01B9, 0xFFFF, 1},
    {0x01BD, 0x01BD, 0xFFFF, 1}, {0x01BF, 0x01BF, 0x0038, 1}, {0x01C6, 0x01C6, 0xFFFE, 1},
    {0x01C9, 0x01C9, 0xFFFE, 1}, {0x01CC, 0x01CC, 0xFFFE, 1}, {0x01CE, 0x01DC, 0xFFFF, 2},
    {0x01DD, 0x01DD, 0xFFB1, 1}, {0x01DF, 0x01EF, 0xFFFF, 2}, {0x01F3, 0x01F3, 0xFFFE, 1},
    {0x01F5, 0x01F5, 0xFFFF, 1}, {0x01F9, 0x021F, 0xFFFF, 2}, {0x0223, 0x0233, 0xFFFF, 2},
    {0x023C, 0x023C, 0xFFFF, 1}, {0x023F, 0x0240, 0x2A3F, 1}, {0x0242, 0x0242, 0xFFFF, 1},
    {0x0247, 0x024F, 0xFFFF, 2}, {0x0250, 0x0250, 0x2A1F, 1}, {0x0251, 0x0251, 0x2A1C, 1},
    {0x0252, 0x0252, 0x2A1E, 1}, {0x0253, 0x0253, 0xFF2E, 1}, {0x0254, 0x0254, 0xFF32, 1},
    {0x0256, 0x0257, 0xFF33, 1}, {0x0259, 0x0259, 0xFF36, 1}, {0x025B, 0x025B, 0xFF35, 1},
    {0x025C, 0x025C, 0xA54F, 1}, {0x0260, 0x0260, 0xFF33, 1}, {0x0261, 0x0261, 0xA54B, 1},
    {0x0263, 0x0263, 0xFF31, 1}, {0x0265, 0x0265, 0xA528, 1}, {0x0266, 0x0266, 0xA544, 1},
    {0x0268, 0x0268, 0xFF2F, 1}, {0x0269, 0x0269, 0xFF2D, 1}, {0x026A, 0x026A, 0xA544, 1},
    {0x026B, 0x026B, 0x29F7, 1}, {0x026C, 0x026C, 0xA541, 1}, {0x026F, 0x026F, 0xFF2D, 1},
    {0x0271, 0x0271, 0x29FD, 1}, {0x0272, 0x0272, 0xFF2B, 1}, {0x0275, 0x0275, 0xFF2A, 1},
    {0x027D, 0x027D, 0x29E7, 1}, {0x0280, 0x0280, 0xFF26, 1}, {0x0282, 0x0282, 0xA543, 1},
    {0x0283, 0x0283, 0xFF26, 1}, {0x0287, 0x0287, 0xA52A, 1}, {0x0288, 0x0288, 0xFF26, 1},
    {0x0289, 0x0289, 0xFFBB, 1}, {0x028A, 0x028B, 0xFF27, 1}, {0x028C, 0x028C, 0xFFB9, 1},
    {0x0292, 0x0292, 0xFF25, 1}, {0x029D, 0x029D, 0xA515, 1}, {0x029E, 0x029E, 0xA512, 1},
    {0x0371, 0x0373, 0xFFFF, 2}, {0x0377, 0x0377, 0xFFFF, 1}, {0x037B, 0x037D, 0x0082, 1},
    {0x03AC, 0x03AC, 0xFFDA, 1}, {0x03AD, 0x03AF, 0xFFDB, 1}, {0x03B1, 0x03C1, 0xFFE0, 1},
    {0x03C3, 0x03CB, 0xFFE0, 1}, {0x03CC, 0x03CC, 0xFFC0, 1}, {0x03CD, 0x03CE, 0xFFC1, 1},
    {0x03D7, 0x03D7, 0xFFF8, 1}, {0x03D9, 0x03EF, 0xFFFF, 2}, {0x03F2, 0x03F2, 0x0007, 1},
    {0x03F3, 0x03F3, 0xFF8C, 1}, {0x03F8, 0x03F8, 0xFFFF, 1}, {0x03FB, 0x03FB, 0xFFFF, 1},
    {0x0430, 0x044F, 0xFFE0, 1}, {0x0450, 0x045F, 0xFFB0, 1}, {0x0461, 0x0481, 0xFFFF, 2},
    {0x048B, 0x04BF, 0xFFFF, 2}, {0x04C2, 0x04CE, 0xFFFF, 2}, {0x04CF, 0x04CF, 0xFFF1, 1},
    {0x04D1, 0x052F, 0xFFFF, 2}, {0x0561, 0x0586, 0xFFD0, 1}, {0x10D0, 0x10FA, 0x0BC0, 1},
    {0x10FD, 0x10FF, 0x0BC0, 1}, {0x13F8, 0x13FD, 0xFFF8, 1}, {0x1D79, 0x1D79, 0x8A04, 1},
    {0x1D7D, 0x1D7D, 0x0EE6, 1}, {0x1D8E, 0x1D8E, 0x8A38, 1}, {0x1E01, 0x1E95, 0xFFFF, 2},
    {0x1EA1, 0x1EFF, 0xFFFF, 2}, {0x1F00, 0x1F07, 0x0008, 1}, {0x1F10, 0x1F15, 0x0008, 1},
    {0x1F20, 0x1F27, 0x0008, 1}, {0x1F30, 0x1F37, 0x0008, 1}, {0x1F40, 0x1F45, 0x0008, 1},
    {0x1F51, 0x1F57, 0x0008, 2}, {0x1F60, 0x1F67, 0x0008, 1}, {0x1F70, 0x1F71, 0x004A, 1},
    {0x1F72, 0x1F75, 0x0056, 1}, {0x1F76, 0x1F77, 0x0064, 1}, {0x1F78, 0x1F79, 0x0080, 1},
    {0x1F7A, 0x1F7B, 0x0070, 1}, {0x1F7C, 0x1F7D, 0x007E, 1}, {0x1F80, 0x1F87, 0x0008, 1},
    {0x1F90, 0x1F97, 0x0008, 1}, {0x1FA0, 0x1FA7, 0x0008, 1}, {0x1FB0, 0x1FB1, 0x0008, 1},
    {0x1FB3, 0x1FB3, 0x0009, 1}, {0x1FC3, 0x1FC3, 0x0009, 1}, {0x1FD0, 0x1FD1, 0x0008, 1},
    {0x1FE0, 0x1FE1, 0x0008, 1}, {0x1FE5, 0x1FE5, 0x0007, 1}, {0x1FF3, 0x1FF3, 0x0009, 1},
    {0x214E, 0x214E, 0xFFE4, 1}, {0x2170, 0x217F, 0xFFF0, 1}, {0x2184, 0x2184, 0xFFFF, 1},
    {0x24D0, 0x24E9, 0xFFE6, 1}, {0x2C30, 0x2C5F, 0xFFD0, 1}, {0x2C61, 0x2C61, 0xFFFF, 1},
    {0x2C65, 0x2C65, 0xD5D5, 1}, {0x2C66, 0x2C66, 0xD5D8, 1}, {0x2C68, 0x2C6C, 0xFFFF, 2},
    {0x2C73, 0x2C73, 0xFFFF, 1}, {0x2C76, 0x2C76, 0xFFFF, 1}, {0x2C81, 0x2CE3, 0xFFFF, 2},
    {0x2CEC, 0x2CEE, 0xFFFF, 2}, {0x2CF3, 0x2CF3, 0xFFFF, 1}, {0x2D00, 0x2D25, 0xE3A0, 1},
    {0x2D27, 0x2D27, 0xE3A0, 1}, {0x2D2D, 0x2D2D, 0xE3A0, 1}, {0xA641, 0xA66D, 0xFFFF, 2},
    {0xA681, 0xA69B, 0xFFFF, 2}, {0xA723, 0xA72F, 0xFFFF, 2}, {0xA733, 0xA76F, 0xFFFF, 2},
    {0xA77A, 0xA77C, 0xFFFF, 2}, {0xA77F, 0xA787, 0xFFFF, 2}, {0xA78C, 0xA78C, 0xFFFF, 1},
    {0xA791, 0xA793, 0xFFFF, 2}, {0xA794, 0xA794, 0x0030, 1}, {0xA797, 0xA7A9, 0xFFFF, 2},
    {0xA7B5, 0xA7C3, 0xFFFF, 2}, {0xA7C8, 0xA7CA, 0xFFFF, 2}, {0xA7D1, 0xA7D1, 0xFFFF, 1},
    {0xA7D7, 0xA7D9, 0xFFFF, 2}, {0xA7F6, 0xA7F6, 0xFFFF, 1}, {0xAB53, 0xAB53, 0xFC60, 1},
    {0xAB70, 0xABBF, 0x6830, 1}, {0xFF41, 0xFF5A, 0xFFE0, 1},
};

// Sorted by unit: {unit, its upper case}.
inline constexpr uint16_t upper_case_additions[][2] = {
    {0x00B5, 0x039C}, {0x0131, 0x0049}, {0x017F, 0x0053}, {0x01C5, 0x01C4}, {0x01C8, 0x01C7}, {0x01CB, 0x01CA},
    {0x01F2, 0x01F1}, {0x0345, 0x0399}, {0x03C2, 0x03A3}, {0x03D0, 0x0392}, {0x03D1, 0x0398}, {0x03D5, 0x03A6},
    {0x03D6, 0x03A0}, {0x03F0, 0x039A}, {0x03F1, 0x03A1}, {0x03F5, 0x0395}, {0x1C80, 0x0412}, {0x1C81, 0x0414},
    {0x1C82, 0x041E}, {0x1C83, 0x0421}, {0x1C84, 0x0422}, {0x1C85, 0x0422}, {0x1C86, 0x042A}, {0x1C87, 0x0462},
    {0x1C88, 0xA64A}, {0x1E9B, 0x1E60}, {0x1FBE, 0x0399},
};

// The unit's upper case in Wine's measured table alone, or the unit.
template <typename Unit>
constexpr Unit measured_upper_case(Unit unit) {
    size_t low = 0;
    size_t high = sizeof upper_case_runs / sizeof upper_case_runs[0];
    while (low < high) {
        const size_t middle = (low + high) / 2;
        const upper_case_run& run = upper_case_runs[middle];
        if (unit < run.first) {
            high = middle;
        } else if (unit > run.last) {
            low = middle + 1;
        } else {
            if ((unit - run.first) % run.stride != 0) return unit;
            return static_cast<Unit>((unit + run.offset) & 0xFFFF);
        }
    }
    return unit;
}

// The upper case that decides whether two names are one file on Windows.
template <typename Unit>
constexpr Unit upper_case(Unit unit) {
    if (unit < 0x80) return ascii_upper(unit);
    for (const auto& addition : upper_case_additions) {
        if (unit == addition[0]) return static_cast<Unit>(addition[1]);
        if (unit < addition[0]) break;
    }
    return measured_upper_case(unit);
}

// A hash (FNV-1a) of a name's upper-case units and its length: two names
// that Windows takes for one file always have the same hash.
template <typename Unit>
constexpr uint64_t folded_name_hash(const Unit* name, size_t length) {
    uint64_t hash = 14695981039346656037ull ^ length;
    for (size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<uint16_t>(upper_case(name[i]))) * 1099511628211ull;
    return hash;
}

}  // namespace entry_name_rules
