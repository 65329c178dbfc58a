/*
 * Turns a UTF-8 name into the block's stored form and says in words why a name is refused.
 * make_entry_name converts to UTF-16, unifies the separators and hands the result to
 * check_entry_name, which leaves the decision to check_entry_name_units and only words its
 * verdict. The texts are predicates without a subject, because callers put the name in front of
 * them.
 */
#include "block/entry_name.h"

#include <algorithm>

#include "base/utf.h"
#include "payload/entry_name_rules.h"

namespace {

char16_t ascii_upper(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 0x20) : unit;
}

// Units without a UTF-8 form show as '?', so a message can still be built.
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
        // Only the first device_length units are shown, in upper case: with a length of 3, the
        // component nul.txt is reported as naming the device 'NUL'.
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
        // units and text stay empty here, so a caller's message has to fall back on the name as it
        // was given.
        result.problem = "is not valid UTF-8";
        return result;
    }
    // Done before the check, so a/b and a\b get the same stored name and the same verdict.
    std::replace(units->begin(), units->end(), u'/', u'\\');
    result.units = std::move(*units);
    result.text = *utf16_to_utf8(result.units);
    result.problem = check_entry_name(result.units);
    return result;
}
