/*
 * Checks digits one at a time against the caller's maximum; the whole-text reader runs the prefix
 * reader and then requires the NUL right behind the digits.
 */
#include "paths/decimal_number.h"

static bool is_digit(wchar_t unit) { return unit >= L'0' && unit <= L'9'; }

const wchar_t* read_decimal_prefix(const wchar_t* text, uint64_t max, uint64_t* value) {
    if (!is_digit(text[0])) return nullptr;
    if (text[0] == L'0' && is_digit(text[1])) return nullptr;
    uint64_t number = 0;
    const wchar_t* unit = text;
    for (; is_digit(*unit); ++unit) {
        const uint64_t digit = static_cast<uint64_t>(*unit - L'0');
        // Tested before multiplying, so number never wraps; digit > max goes first because max -
        // digit would wrap. With max 4294967295 and number 429496729, digit 5 passes and 6 is
        // refused, as 4294967289 / 10 is 429496728.
        if (digit > max || number > (max - digit) / 10) return nullptr;
        number = number * 10 + digit;
    }
    *value = number;
    return unit;
}

bool read_decimal(const wchar_t* text, uint64_t max, uint64_t* value) {
    uint64_t number = 0;
    const wchar_t* const end = read_decimal_prefix(text, max, &number);
    if (end == nullptr || *end != L'\0') return false;
    *value = number;
    return true;
}
