// Strict conversions between UTF-8 and UTF-16. Block names are UTF-16; the
// command line, the host's file names and the listing are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Empty when text is not well-formed UTF-8: overlong forms, surrogate code
// points (U+D800..U+DFFF) and values above U+10FFFF are rejected, since they
// have no UTF-16 form.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// Empty when text holds an unpaired surrogate, which has no UTF-8 form.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
