// The one reader of a number that this program wrote into a name or an
// environment variable (a process id, a handle value, a time): the form
// "%lu" writes, and nothing else. One or more ASCII digits; no sign, no
// blank, no leading zero ("0" alone is zero); at most the caller's maximum.
// A value in another form was not written by a run of this program, so it
// is refused whole rather than read as far as it goes (as wcstoul would:
// " +012" is 12 there).
#pragma once

#include <stdint.h>

// Reads the number at the start of text, up to the first unit that is not
// a digit. Returns the end of its digits, or null when they are not a
// number of that form up to max; *value is set only on success.
const wchar_t* read_decimal_prefix(const wchar_t* text, uint64_t max, uint64_t* value);

// True when the whole of text is such a number up to max.
bool read_decimal(const wchar_t* text, uint64_t max, uint64_t* value);

// A process id is a DWORD: at most 10 digits, and room for them with the
// terminator and a margin.
constexpr uint64_t max_process_id = 0xFFFFFFFFu;
constexpr unsigned process_id_text_capacity = 16;
