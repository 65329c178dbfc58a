/*
 * Builds the settings of a cached run and encodes them as a frame of bytes. make_run_settings
 * takes the directory template from the option or derives it from the main DLL's name; either way
 * check_cache_template_units judges it and describe_template_fault words the verdict. Problems go
 * to the caller's list and the settings are returned all the same, so the list has to be looked at
 * before they are used. encode_settings_frame needs the content hash, so it can run only once that
 * is known.
 */
#include "block/run_settings.h"

#include "base/file_io.h"
#include "base/little_endian.h"
#include "base/utf.h"
#include "block/entry_name.h"
#include "payload/cache_template_rules.h"
#include "payload/entry_name_rules.h"

namespace fs = std::filesystem;

namespace {

std::string quoted(std::u16string_view units) { return "'" + utf16_to_utf8(units).value_or("?") + "'"; }

// The refusal of a template, naming the rule it breaks (see
// payload/cache_template_rules.h).
std::optional<std::string> describe_template_fault(std::u16string_view stored, const cache_template_verdict& verdict) {
    // The verdict's range selects the units at fault. It has to come from a check of these same
    // units, since substr throws when the start lies beyond the end.
    const std::u16string_view part = stored.substr(verdict.start, verdict.length);
    // The braces are added here, so for the placeholder faults the range is taken to cover only
    // the name between them.
    const std::string placeholder = "{" + utf16_to_utf8(part).value_or("?") + "}";
    switch (verdict.fault) {
    case cache_template_fault::none:
        return std::nullopt;
    case cache_template_fault::empty:
        return "is empty";
    case cache_template_fault::too_long:
        return "is longer than " + std::to_string(max_cache_template_units) + " UTF-16 units";
    case cache_template_fault::verbatim_prefix:
        return "starts with " + quoted(part) + ", a path the system passes on unchecked or a device: name the "
               "directory as C:\\... or \\\\server\\share\\...";
    case cache_template_fault::not_absolute:
        return "must name an absolute directory: start with a placeholder such as {CACHE_DIR}, a drive "
               "(C:\\) or a share (\\\\server\\share)";
    case cache_template_fault::unclosed_brace:
        return "has a '{' without its '}'";
    case cache_template_fault::unopened_brace:
        return "has a '}' without its '{'";
    case cache_template_fault::placeholder_not_first:
        return "uses " + placeholder + " after its start: a placeholder stands for a whole path, so only the "
               "template's first part may be one";
    case cache_template_fault::unknown_placeholder:
        return "uses " + placeholder + ", which is no placeholder (known: {TEMP} {HOME} {CACHE_DIR} {PROGRAM} "
               "{PROGRAM_BASE} {PROGRAM_DIR})";
    case cache_template_fault::per_run_placeholder:
        return "uses " + placeholder + ", which changes from run to run: no later start would find the cache";
    case cache_template_fault::forbidden_character:
        return "has a character Windows does not allow in a path (" + quoted(part) + ")";
    case cache_template_fault::unpaired_surrogate:
        return "has an unpaired surrogate";
    case cache_template_fault::empty_component:
        return "has an empty name between two separators";
    case cache_template_fault::dot_component:
        return "has a " + quoted(part) + " name, which Windows resolves away";
    case cache_template_fault::trailing_dot_or_space:
        return "has a name that ends in a dot or space (" + quoted(part) + "), which Windows drops";
    case cache_template_fault::device_name:
        return "has a name (" + quoted(part) + ") that names a device, not a directory";
    }
    return "breaks a rule of templates";
}

}  // namespace

// For app.dll this gives {CACHE_DIR}\onefile\app. Only the last extension is dropped, so
// my.app.dll ends in my.app, and a stem that cannot be converted is replaced by app.
std::u16string default_cache_template(const fs::path& main_dll) {
    const std::string stem = file_name_utf8(main_dll.stem()).value_or("app");
    return u"{CACHE_DIR}\\onefile\\" + utf8_to_utf16(stem).value_or(u"app");
}

checked_template make_cache_template(std::string_view utf8_template) {
    checked_template result;
    const std::optional<std::u16string> units = utf8_to_utf16(utf8_template);
    if (!units) {
        result.problem = "is not valid UTF-8";
        return result;
    }
    std::u16string& stored = result.units;
    // Separators are unified first so that the loop below drops trailing ones of either kind:
    // D:/cache// becomes D:\cache. Input made of separators alone ends up empty and is judged as
    // an empty template.
    for (const char16_t unit : *units) stored.push_back(unit == u'/' ? u'\\' : unit);
    while (!stored.empty() && stored.back() == u'\\') stored.pop_back();
    result.problem = describe_template_fault(stored, check_cache_template_units(stored.data(), stored.size()));
    return result;
}

run_settings make_run_settings(bool cached, const std::string& target_directory, const std::string& main_dll,
                               problem_list& problems) {
    run_settings settings;
    if (!cached) {
        // The directory matters only to a cached run, so giving it without one is reported instead
        // of being silently ignored.
        if (!target_directory.empty()) problems.add("--target-directory needs --cached");
        return settings;
    }
    settings.cached = true;
    if (target_directory.empty()) {
        settings.cache_template = default_cache_template(path_from_utf8(main_dll));
        // A main DLL's name can make a name the rules refuse ("x .dll").
        const std::u16string& stored = settings.cache_template;
        // The stem of "x .dll" is "x " with its space, so the derived template ends in a space and
        // is refused, although the user never typed a template.
        const std::optional<std::string> problem =
            describe_template_fault(stored, check_cache_template_units(stored.data(), stored.size()));
        if (problem) {
            problems.add("the default cache directory '" + utf16_to_utf8(stored).value_or("?") + "' " + *problem
                         + "; name one with --target-directory");
        }
        return settings;
    }
    checked_template checked = make_cache_template(target_directory);
    if (checked.problem) {
        problems.add("--target-directory '" + target_directory + "' " + *checked.problem);
    }
    // Also reached after a problem: the refused template is passed on, or an empty one if the
    // option was not valid UTF-8.
    settings.cache_template = std::move(checked.units);
    return settings;
}

// Returns the message for the first entry whose whole stored name equals the cache record's name,
// ignoring letter case, or nothing if there is none. A longer name that merely contains the
// record's name, such as one below a subdirectory, does not match.
std::optional<std::string> check_cached_entries(const std::vector<pack_entry>& entries) {
    const std::u16string record = *utf8_to_utf16(cache_record_name_utf8);
    for (const pack_entry& entry : entries) {
        // Equal lengths are also what lets the loop below index both names with the same i.
        if (entry.name.size() != record.size()) continue;
        bool same = true;
        for (size_t i = 0; i < record.size() && same; ++i) same = entry_name_rules::upper_case(entry.name[i]) == entry_name_rules::upper_case(record[i]);
        if (same) {
            return entry.source_text + ": name '" + entry.name_text
                   + "' is the cache's completion record; a cached application cannot hold it";
        }
    }
    return std::nullopt;
}

// Lays out a header of magic and content size, then the content: tag, version, mode, content hash,
// template length and template units. Numbers are stored byte by byte in little-endian order, so
// the result does not depend on the host.
std::vector<unsigned char> encode_settings_frame(const run_settings& settings, const sha256::digest& hash) {
    const size_t content_size = settings_fixed_size + settings.cache_template.size() * entry_name_unit_size;
    // Zero-filled, so any byte that no store below covers has a fixed value and equal settings
    // give equal frames.
    std::vector<unsigned char> frame(settings_frame_header_size + content_size, 0);
    unsigned char* const content = frame.data() + settings_frame_header_size;
    store_le32(frame.data(), settings_frame_magic);
    // Counts the content alone, without the header in front of it.
    store_le32(frame.data() + 4, static_cast<uint32_t>(content_size));
    std::copy(std::begin(settings_tag), std::end(settings_tag), content);
    store_le32(content + settings_version_offset, settings_version);
    // The mode is written as cached whatever settings.cached holds, so this function is meant for
    // cached settings only.
    store_le32(content + settings_mode_offset, run_mode_cached);
    std::copy(hash.begin(), hash.end(), content + settings_hash_offset);
    // The length is in UTF-16 units, not bytes; the loop below stores that many units, each
    // entry_name_unit_size bytes after the last.
    store_le32(content + settings_template_length_offset, static_cast<uint32_t>(settings.cache_template.size()));
    for (size_t i = 0; i < settings.cache_template.size(); ++i) {
        store_le16(content + settings_template_offset + i * entry_name_unit_size, settings.cache_template[i]);
    }
    return frame;
}

// Writes two lower-case digits per byte, high half first and leading zeros kept: the bytes 0x0a
// 0xff become 0aff. A size of 0 gives an empty text.
std::string hex_text(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}
