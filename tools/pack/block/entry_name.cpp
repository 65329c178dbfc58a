#include "block/entry_name.h"

#include <algorithm>

#include "base/utf.h"
#include "payload/entry_name_rules.h"

namespace {

char16_t ascii_upper(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 0x20) : unit;
}

std::string quoted(std::u16string_view units) {
    const std::optional<std::string> text = utf16_to_utf8(units);
    return "'" + (text ? *text : std::string("?")) + "'";
}

}  // namespace

std::optional<std::string> check_entry_name(std::u16string_view units) {
    const entry_name_verdict verdict = check_entry_name_units(units.data(), units.size());
    const std::u16string_view component = units.substr(verdict.component_start, verdict.component_length);
    switch (verdict.fault) {
    case entry_name_fault::none:
        return std::nullopt;
    case entry_name_fault::empty:
        return "is empty";
    case entry_name_fault::too_long:
        return "is " + std::to_string(units.size()) + " UTF-16 units long; the limit is "
               + std::to_string(max_entry_name_units);
    case entry_name_fault::absolute:
        return "is absolute; names are relative to the unpack directory";
    case entry_name_fault::drive:
        return "starts with a drive";
    case entry_name_fault::colon:
        return "contains ':'";
    case entry_name_fault::forbidden_character:
        return "contains a character that Windows does not allow in file names";
    case entry_name_fault::unpaired_surrogate:
        return "contains an unpaired surrogate";
    case entry_name_fault::empty_component:
        return "has an empty component";
    case entry_name_fault::dot_component:
        return "has a " + quoted(component) + " component";
    case entry_name_fault::trailing_dot_or_space:
        return "has a component that ends in a dot or space (" + quoted(component) + "), which Windows drops";
    case entry_name_fault::device_name: {
        std::u16string device(component.substr(0, verdict.device_length));
        for (char16_t& unit : device) unit = ascii_upper(unit);
        return "has a component (" + quoted(component) + ") that names the device " + quoted(device);
    }
    }
    return "breaks a naming rule";
}

entry_name make_entry_name(std::string_view utf8_name) {
    entry_name result;
    std::optional<std::u16string> units = utf8_to_utf16(utf8_name);
    if (!units) {
        result.problem = "is not valid UTF-8";
        return result;
    }
    std::replace(units->begin(), units->end(), u'/', u'\\');
    result.units = std::move(*units);
    result.text = *utf16_to_utf8(result.units);
    result.problem = check_entry_name(result.units);
    return result;
}

char16_t fold_case(char16_t unit) {
    if (unit < 0x80) return ascii_upper(unit);
    // Latin-1: à..þ except ÷ map down by 0x20; ÿ pairs with Ÿ.
    if (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7) return static_cast<char16_t>(unit - 0x20);
    if (unit == 0xFF) return 0x178;
    // Latin Extended-A: upper/lower pairs, even/odd except in 0x139..0x148
    // and 0x179..0x17E, where the capital is the odd one. The Turkish dotted
    // and dotless i (0x130, 0x131) are no such pair.
    if (unit == 0x130 || unit == 0x131) return unit;
    if ((unit >= 0x100 && unit <= 0x137) || (unit >= 0x14A && unit <= 0x177)) {
        return static_cast<char16_t>(unit & ~1u);
    }
    if ((unit >= 0x139 && unit <= 0x148) || (unit >= 0x179 && unit <= 0x17E)) {
        return (unit & 1u) ? unit : static_cast<char16_t>(unit - 1);
    }
    // Greek: final sigma folds with sigma.
    if (unit == 0x3C2) return 0x3A3;
    if (unit >= 0x3B1 && unit <= 0x3CB) return static_cast<char16_t>(unit - 0x20);
    // Cyrillic.
    if (unit >= 0x430 && unit <= 0x44F) return static_cast<char16_t>(unit - 0x20);
    if (unit >= 0x450 && unit <= 0x45F) return static_cast<char16_t>(unit - 0x50);
    // Fullwidth Latin.
    if (unit >= 0xFF41 && unit <= 0xFF5A) return static_cast<char16_t>(unit - 0x20);
    return unit;
}
