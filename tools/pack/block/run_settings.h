// The run mode a block asks for, stored in its run settings (see
// payload/block_format.h): fresh (the default: no settings at all) or
// cached, with the template of the cache directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block/inputs.h"
#include "block/sha256.h"
#include "payload/block_format.h"

struct run_settings {
    bool cached = false;
    std::u16string cache_template;  // stored form; set when cached
};

// The template used when none is given: below the user's local application
// data, in a directory named after the application (the main DLL's file
// name without its extension).
std::u16string default_cache_template(const std::filesystem::path& main_dll);

struct checked_template {
    std::u16string units;                // the stored form: "\" separators, no trailing one
    std::optional<std::string> problem;  // why the template is refused
};

// Checks a cache directory template as given (UTF-8, "/" or "\") by the
// rules of payload/cache_template_rules.h, which the bootstrap applies too:
// it must name the same absolute directory on every start.
checked_template make_cache_template(std::string_view utf8_template);

// The settings for the command line's --cached and --target-directory;
// problems are added to problems.
run_settings make_run_settings(bool cached, const std::string& target_directory, const std::string& main_dll,
                               problem_list& problems);

// A cached block may not hold an entry that takes the completion record's
// name in the cache directory.
std::optional<std::string> check_cached_entries(const std::vector<pack_entry>& entries);

// The skippable frame that carries the settings, with the given hash.
std::vector<unsigned char> encode_settings_frame(const run_settings& settings, const sha256::digest& hash);

// Offset of the hash inside the encoded frame, for writing it once known.
constexpr size_t settings_frame_hash_offset = settings_frame_header_size + settings_hash_offset;

// Lower-case hexadecimal.
std::string hex_text(const unsigned char* bytes, size_t size);
