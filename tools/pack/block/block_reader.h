// Finds a block in a file (a block on its own, or a built executable that
// holds one) and decodes it completely: the entry list, the frame to its
// end with its checksum, and the trailer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <array>
#include <optional>
#include <string>
#include <vector>

class progress_meter;

struct listed_entry {
    std::string name;  // UTF-8
    uint64_t size = 0;
};

struct block_report {
    bool found = false;          // "ZOQ" and a frame magic (or the settings') were found
    uint64_t offset = 0;         // of the block in the file
    uint64_t settings_size = 0;  // of the run settings' frame; 0 without settings (fresh mode)
    bool cached = false;         // the settings ask for cached mode
    std::string cache_template;  // UTF-8, when cached
    std::array<unsigned char, 32> content_hash{};  // stored in the settings
    bool content_hash_verified = false;            // and equal to the decoded entry list's
    uint64_t frame_size = 0;     // known once the frame decoded to its end
    uint64_t block_size = 0;     // known once the trailer checked out
    uint64_t window_size = 0;
    bool has_checksum = false;
    bool checksum_verified = false;
    bool checksum_mismatch = false;
    uint64_t content_size = 0;   // decoded bytes of the entry list
    uint64_t data_size = 0;      // the entries' bytes
    std::vector<listed_entry> entries;
    std::optional<std::string> problem;  // none when the whole block checked out
};

// Tries each place where "ZOQ" precedes a Zstandard frame magic, in file
// order, and reports the first that checks out; when none does, the first
// one's problem (or that none was found). Throws pack_error only when the
// file cannot be read at all.
block_report read_block(const std::filesystem::path& path, progress_meter& progress);
