#include "block/run_settings.h"

#include "base/file_io.h"
#include "base/little_endian.h"
#include "base/utf.h"
#include "block/entry_name.h"
#include "payload/entry_name_rules.h"

namespace fs = std::filesystem;

namespace {

char16_t ascii_upper(char16_t unit) { return unit >= u'a' && unit <= u'z' ? unit - (u'a' - u'A') : unit; }

bool same_ignoring_ascii_case(std::u16string_view text, std::u16string_view name) {
    if (text.size() != name.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (ascii_upper(text[i]) != ascii_upper(name[i])) return false;
    }
    return true;
}

// The bootstrap's placeholders, by whether they keep their value from one
// start to the next.
constexpr std::u16string_view stable_placeholders[] = {u"TEMP", u"HOME", u"CACHE_DIR", u"PROGRAM", u"PROGRAM_BASE",
                                                       u"PROGRAM_DIR"};
constexpr std::u16string_view per_run_placeholders[] = {u"PID", u"TIME", u"TIME_US", u"RANDOM"};

std::optional<std::string> check_placeholder(std::u16string_view name) {
    for (const std::u16string_view known : stable_placeholders) {
        if (same_ignoring_ascii_case(name, known)) return std::nullopt;
    }
    const std::string text = utf16_to_utf8(name).value_or("?");
    for (const std::u16string_view per_run : per_run_placeholders) {
        if (same_ignoring_ascii_case(name, per_run)) {
            return "uses {" + text + "}, which changes from run to run: no later start would find the cache";
        }
    }
    return "uses {" + text + "}, which is no placeholder (known: {TEMP} {HOME} {CACHE_DIR} {PROGRAM} "
           "{PROGRAM_BASE} {PROGRAM_DIR})";
}

bool forbidden_in_path(char16_t unit) {
    return unit < 0x20 || unit == u'<' || unit == u'>' || unit == u'"' || unit == u'|' || unit == u'?'
           || unit == u'*';
}

}  // namespace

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
    for (const char16_t unit : *units) stored.push_back(unit == u'/' ? u'\\' : unit);
    while (!stored.empty() && stored.back() == u'\\') stored.pop_back();
    if (stored.empty()) {
        result.problem = "is empty";
        return result;
    }
    if (stored.size() > max_cache_template_units) {
        result.problem = "is longer than " + std::to_string(max_cache_template_units) + " UTF-16 units";
        return result;
    }
    // Absolute whatever the current directory: a placeholder first, a drive
    // ("C:\"), or a network share ("\\server\share").
    const bool drive = stored.size() >= 3 && ascii_upper(stored[0]) >= u'A' && ascii_upper(stored[0]) <= u'Z'
                       && stored[1] == u':' && stored[2] == u'\\';
    const bool share = stored.size() >= 3 && stored[0] == u'\\' && stored[1] == u'\\';
    if (stored[0] != u'{' && !drive && !share) {
        result.problem = "must name an absolute directory: start with a placeholder such as {CACHE_DIR}, a drive "
                         "(C:\\) or a share (\\\\server\\share)";
        return result;
    }
    for (size_t i = 0; i < stored.size(); ++i) {
        const char16_t unit = stored[i];
        if (unit == u'{') {
            const size_t close = stored.find(u'}', i + 1);
            const size_t reopen = stored.find(u'{', i + 1);
            if (close == std::u16string::npos || (reopen != std::u16string::npos && reopen < close)) {
                result.problem = "has a '{' without its '}'";
                return result;
            }
            result.problem = check_placeholder(std::u16string_view(stored).substr(i + 1, close - i - 1));
            if (result.problem) return result;
            i = close;
            continue;
        }
        if (unit == u'}') {
            result.problem = "has a '}' without its '{'";
            return result;
        }
        if (forbidden_in_path(unit) || (unit == u':' && !(drive && i == 1))) {
            result.problem = "has a character Windows does not allow in a path";
            return result;
        }
    }
    return result;
}

run_settings make_run_settings(bool cached, const std::string& target_directory, const std::string& main_dll,
                               problem_list& problems) {
    run_settings settings;
    if (!cached) {
        if (!target_directory.empty()) problems.add("--target-directory needs --cached");
        return settings;
    }
    settings.cached = true;
    if (target_directory.empty()) {
        settings.cache_template = default_cache_template(path_from_utf8(main_dll));
        return settings;
    }
    checked_template checked = make_cache_template(target_directory);
    if (checked.problem) {
        problems.add("--target-directory '" + target_directory + "' " + *checked.problem);
    }
    settings.cache_template = std::move(checked.units);
    return settings;
}

std::optional<std::string> check_cached_entries(const std::vector<pack_entry>& entries) {
    const std::u16string record = *utf8_to_utf16(cache_record_name_utf8);
    for (const pack_entry& entry : entries) {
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

std::vector<unsigned char> encode_settings_frame(const run_settings& settings, const sha256::digest& hash) {
    const size_t content_size = settings_fixed_size + settings.cache_template.size() * entry_name_unit_size;
    std::vector<unsigned char> frame(settings_frame_header_size + content_size, 0);
    unsigned char* const content = frame.data() + settings_frame_header_size;
    store_le32(frame.data(), settings_frame_magic);
    store_le32(frame.data() + 4, static_cast<uint32_t>(content_size));
    std::copy(std::begin(settings_tag), std::end(settings_tag), content);
    store_le32(content + settings_version_offset, settings_version);
    store_le32(content + settings_mode_offset, run_mode_cached);
    std::copy(hash.begin(), hash.end(), content + settings_hash_offset);
    store_le32(content + settings_template_length_offset, static_cast<uint32_t>(settings.cache_template.size()));
    for (size_t i = 0; i < settings.cache_template.size(); ++i) {
        store_le16(content + settings_template_offset + i * entry_name_unit_size, settings.cache_template[i]);
    }
    return frame;
}

std::string hex_text(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}
