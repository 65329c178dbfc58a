/*
 * Converts text one code point at a time, in both directions, and gives up with an empty optional
 * at the first malformed sequence, so a caller never sees a partly converted string. Each
 * direction decodes a full code point, checks it, and then encodes it. Empty input gives an empty
 * string, not an empty optional.
 */
#include "base/utf.h"

#include <cstdint>

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
    std::u16string result;
    // UTF-16 never needs more units than UTF-8 has bytes, so this one reservation is enough.
    result.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            result.push_back(lead);
            ++i;
            continue;
        }
        // The lead byte gives the sequence's length, its first payload bits and the smallest value
        // that needs this length. For E2 82 AC: 0x2, then 0x82, then 0x20AC, which passes the
        // minimum of 0x800.
        size_t length = 0;
        uint32_t code_point = 0;
        uint32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code_point = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code_point = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code_point = lead & 0x07;
            minimum = 0x10000;
        } else {
            return std::nullopt;  // a continuation byte or 0xF8..0xFF as lead
        }
        if (text.size() - i < length) return std::nullopt;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            code_point = (code_point << 6) | (next & 0x3F);
        }
        // Catches overlong forms: C0 80 decodes to 0, below the minimum of 0x80.
        if (code_point < minimum || code_point > 0x10FFFF) return std::nullopt;
        if (code_point >= 0xD800 && code_point <= 0xDFFF) return std::nullopt;
        if (code_point >= 0x10000) {
            // U+1F600 has offset 0xF600, which splits into 0x3D and 0x200 and so gives D83D DE00.
            const uint32_t offset = code_point - 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(code_point));
        }
        i += length;
    }
    return result;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    std::string result;
    result.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        uint32_t code_point = text[i++];
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            // i already points past the high surrogate, so the end of the text must be ruled out
            // before the low one is read.
            if (i == text.size() || text[i] < 0xDC00 || text[i] > 0xDFFF) return std::nullopt;
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (text[i++] - 0xDC00);
        } else if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
            return std::nullopt;
        }
        if (code_point < 0x80) {
            result.push_back(static_cast<char>(code_point));
        } else if (code_point < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
            result.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
        } else if (code_point < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
            result.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
            result.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
        }
    }
    return result;
}
