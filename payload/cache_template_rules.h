// The rules a cached block's directory template must meet, for whoever
// writes or reads a block: onefile-pack refuses a template that breaks one
// and names the rule; the bootstrap refuses the executable. The template
// names the place of a cache that later starts must find again, so it must
// expand to the same absolute directory on every start, in whatever
// current directory, and name directories, never a device or a stream.
//
// The rules read the stored form ("\" separators, no trailing one; "/"
// counts as a separator too, as Windows takes it). Exception-free and
// allocation-free over UTF-16 units of any 16-bit type, like
// payload/entry_name_rules.h, whose component rules apply here as well.
#pragma once

#include <stddef.h>

#include "payload/block_format.h"
#include "payload/entry_name_rules.h"

enum class cache_template_fault {
    none,
    empty,
    too_long,                 // more than max_cache_template_units
    verbatim_prefix,          // "\\?\", "\\.\" or "\??\": the system's own namespaces
    not_absolute,             // "x", "\x" (the current drive's root), "C:x" (the drive's current directory)
    unclosed_brace,           // "{" without its "}", or another "{" inside
    unopened_brace,           // "}" without its "{"
    placeholder_not_first,    // every placeholder stands for a whole path
    unknown_placeholder,
    per_run_placeholder,      // {PID}, {TIME}, {TIME_US}, {RANDOM}: no later start finds the cache
    forbidden_character,      // below 32, one of < > " | ? *, or ":" past a drive (a stream)
    unpaired_surrogate,
    empty_component,          // two separators in a row, or one at the end
    dot_component,            // "." or ".."
    trailing_dot_or_space,    // Windows drops them, so the name would change
    device_name,              // CON, NUL, COM1, ... with or without extension
};

struct cache_template_verdict {
    cache_template_fault fault = cache_template_fault::none;
    // The part the fault lies in: the placeholder's name (without braces)
    // for the placeholder faults, the component for the component faults,
    // the unit for a character.
    size_t start = 0;
    size_t length = 0;
};

namespace cache_template_rules {

// The placeholders whose value stays from one start to the next; each
// stands for a whole absolute path.
constexpr const char* stable_placeholders[] = {"TEMP", "HOME", "CACHE_DIR", "PROGRAM", "PROGRAM_BASE", "PROGRAM_DIR"};
// Those the bootstrap knows whose value changes from run to run.
constexpr const char* per_run_placeholders[] = {"PID", "TIME", "TIME_US", "RANDOM"};

template <typename Unit>
constexpr bool in_list(const Unit* name, size_t length, const char* const* list, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (entry_name_rules::equals_ascii_word(name, length, list[i])) return true;
    }
    return false;
}

template <typename Unit>
constexpr bool is_forbidden(Unit unit) {
    return unit < 0x20 || unit == '<' || unit == '>' || unit == '"' || unit == '|' || unit == '?' || unit == '*'
           || unit == ':';
}

}  // namespace cache_template_rules

// Checks a stored template of count units; reports the first rule it
// breaks, in this order:
//  - It is not empty and holds at most max_cache_template_units units.
//  - It does not start with "\\?\", "\\.\" or "\??\" (paths the system
//    passes on unchecked, or devices).
//  - It is absolute: it starts with a placeholder, a drive and its root
//    ("C:\"), or a share ("\\server\share"). "\x" depends on the current
//    drive, "C:x" on the drive's current directory, "x" on both.
//  - Braces pair up, without nesting; every placeholder is one the
//    bootstrap knows, whose value stays from start to start, and the only
//    one is the first thing in the template (each expands to a whole path,
//    so one behind it would put a drive inside the path).
//  - No unit below 32, none of < > " | ? *, and no ":" but the drive's.
//  - Surrogates come in pairs.
//  - Each name between separators is not empty, not "." or "..", does not
//    end in a dot or space, and names no reserved device; the text right
//    behind the placeholder, up to the first separator, ends the
//    placeholder's last name and only must not end in a dot or space.
template <typename Unit>
constexpr cache_template_verdict check_cache_template_units(const Unit* units, size_t count) {
    static_assert(sizeof(Unit) == 2, "templates are UTF-16 units");
    using namespace cache_template_rules;
    using entry_name_rules::is_separator;
    cache_template_verdict verdict;
    const auto fail = [&verdict](cache_template_fault fault, size_t start, size_t length) {
        verdict.fault = fault;
        verdict.start = start;
        verdict.length = length;
        return verdict;
    };
    if (count == 0) return fail(cache_template_fault::empty, 0, 0);
    if (count > max_cache_template_units) return fail(cache_template_fault::too_long, 0, count);

    const bool two_separators = count >= 2 && is_separator(units[0]) && is_separator(units[1]);
    const bool nt_prefix = count >= 4 && is_separator(units[0]) && units[1] == '?' && units[2] == '?'
                           && is_separator(units[3]);
    const bool verbatim = two_separators && count >= 4 && (units[2] == '?' || units[2] == '.')
                          && is_separator(units[3]);
    if (verbatim || nt_prefix) return fail(cache_template_fault::verbatim_prefix, 0, 4);

    const bool letter = (units[0] >= 'a' && units[0] <= 'z') || (units[0] >= 'A' && units[0] <= 'Z');
    const bool drive = count >= 3 && letter && units[1] == ':' && is_separator(units[2]);
    // Where the names begin: behind "C:\", behind "\\", or (for a
    // placeholder) behind its closing brace.
    size_t names_start = 0;
    size_t placeholder_end = 0;  // one past the "}", or 0
    if (units[0] == '{') {
        size_t close = 1;
        while (close < count && units[close] != '}' && units[close] != '{') ++close;
        if (close == count || units[close] == '{') return fail(cache_template_fault::unclosed_brace, 0, 1);
        const Unit* const name = units + 1;
        const size_t length = close - 1;
        if (in_list(name, length, per_run_placeholders, sizeof per_run_placeholders / sizeof *per_run_placeholders)) {
            return fail(cache_template_fault::per_run_placeholder, 1, length);
        }
        if (!in_list(name, length, stable_placeholders, sizeof stable_placeholders / sizeof *stable_placeholders)) {
            return fail(cache_template_fault::unknown_placeholder, 1, length);
        }
        placeholder_end = close + 1;
        names_start = placeholder_end;
    } else if (drive) {
        names_start = 3;
    } else if (two_separators) {
        names_start = 2;
    } else {
        return fail(cache_template_fault::not_absolute, 0, count);
    }

    for (size_t i = names_start; i < count; ++i) {
        if (units[i] == '{') {
            size_t close = i + 1;
            while (close < count && units[close] != '}' && units[close] != '{') ++close;
            if (close == count || units[close] == '{') return fail(cache_template_fault::unclosed_brace, i, 1);
            const Unit* const name = units + i + 1;
            const size_t length = close - i - 1;
            if (in_list(name, length, per_run_placeholders, sizeof per_run_placeholders / sizeof *per_run_placeholders)) {
                return fail(cache_template_fault::per_run_placeholder, i + 1, length);
            }
            if (!in_list(name, length, stable_placeholders, sizeof stable_placeholders / sizeof *stable_placeholders)) {
                return fail(cache_template_fault::unknown_placeholder, i + 1, length);
            }
            return fail(cache_template_fault::placeholder_not_first, i + 1, length);
        }
        if (units[i] == '}') return fail(cache_template_fault::unopened_brace, i, 1);
        if (is_forbidden(units[i])) return fail(cache_template_fault::forbidden_character, i, 1);
    }
    for (size_t i = names_start; i < count; ++i) {
        const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
        const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
        if (high && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            ++i;
        } else if (high || low) {
            return fail(cache_template_fault::unpaired_surrogate, i, 1);
        }
    }

    // A placeholder alone, or one followed by a separator and names, or by
    // the end of its last name ("{PROGRAM_BASE}.cache").
    size_t start = names_start;
    if (placeholder_end != 0) {
        size_t end = start;
        while (end < count && !is_separator(units[end])) ++end;
        if (end > start && (units[end - 1] == '.' || units[end - 1] == ' ')) {
            return fail(cache_template_fault::trailing_dot_or_space, start, end - start);
        }
        if (end == count) return verdict;
        start = end + 1;
    }
    // A share needs its server and its share name; a drive, one name at least.
    for (;;) {
        size_t end = start;
        while (end < count && !is_separator(units[end])) ++end;
        const Unit* const component = units + start;
        const size_t length = end - start;
        if (length == 0) return fail(cache_template_fault::empty_component, start, 0);
        if ((length == 1 && component[0] == '.') || (length == 2 && component[0] == '.' && component[1] == '.')) {
            return fail(cache_template_fault::dot_component, start, length);
        }
        if (component[length - 1] == '.' || component[length - 1] == ' ') {
            return fail(cache_template_fault::trailing_dot_or_space, start, length);
        }
        if (entry_name_rules::reserved_device_length(component, length) != 0) {
            return fail(cache_template_fault::device_name, start, length);
        }
        if (end == count) {
            if (two_separators && placeholder_end == 0 && start == names_start) {
                // "\\server" alone names no share.
                return fail(cache_template_fault::not_absolute, 0, count);
            }
            return verdict;
        }
        start = end + 1;
    }
}
