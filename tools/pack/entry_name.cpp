#include "entry_name.h"

#include <algorithm>

#include "utf.h"

namespace {

bool is_ascii_letter(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z');
}

char16_t ascii_upper(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 0x20) : unit;
}

std::string quoted(std::u16string_view units) {
    const std::optional<std::string> text = utf16_to_utf8(units);
    return "'" + (text ? *text : std::string("?")) + "'";
}

// Device names that Windows resolves in any directory, with any extension:
// "dir\con.txt" opens the console, not a file. The superscript digits count
// as digits there too. Returns the device name a component stands for, or
// empty.
std::u16string reserved_device_name(std::u16string_view component) {
    std::u16string base(component.substr(0, component.find(u'.')));
    while (!base.empty() && base.back() == u' ') base.pop_back();  // "CON .txt" is CON
    for (char16_t& unit : base) unit = ascii_upper(unit);
    static const char16_t* const fixed_names[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
    for (const char16_t* name : fixed_names) {
        if (base == name) return base;
    }
    if (base.size() != 4 || (base.compare(0, 3, u"COM") != 0 && base.compare(0, 3, u"LPT") != 0)) return {};
    const char16_t digit = base[3];
    const bool is_digit = (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3';
    return is_digit ? base : std::u16string();
}

}  // namespace

std::string check_entry_name(std::u16string_view units) {
    if (units.empty()) return "is empty";
    if (units.size() > max_entry_name_units) {
        return "is " + std::to_string(units.size()) + " UTF-16 units long; the limit is "
               + std::to_string(max_entry_name_units);
    }
    if (units.front() == u'\\') return "is absolute; names are relative to the unpack directory";
    if (units.size() >= 2 && is_ascii_letter(units[0]) && units[1] == u':') return "starts with a drive";
    for (const char16_t unit : units) {
        if (unit == u':') return "contains ':'";
        if (unit < 0x20 || unit == u'<' || unit == u'>' || unit == u'"' || unit == u'|' || unit == u'?'
            || unit == u'*') {
            return "contains a character that Windows does not allow in file names";
        }
    }
    if (!utf16_to_utf8(units)) return "contains an unpaired surrogate";
    size_t start = 0;
    while (true) {
        const size_t end = std::min(units.find(u'\\', start), units.size());
        const std::u16string_view component = units.substr(start, end - start);
        if (component.empty()) return "has an empty component";
        if (component == u"." || component == u"..") return "has a " + quoted(component) + " component";
        if (component.back() == u'.' || component.back() == u' ') {
            return "has a component that ends in a dot or space (" + quoted(component)
                   + "), which Windows drops";
        }
        const std::u16string device = reserved_device_name(component);
        if (!device.empty()) return "has a component (" + quoted(component) + ") that names the device " + quoted(device);
        if (end == units.size()) break;
        start = end + 1;
    }
    return {};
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
