// The attached data block: "ZOQ", one Zstandard frame, three zero bytes and
// a trailer, a little-endian 64-bit integer holding the trailer's own offset
// from the block's start. The frame's content is the entry list: for each
// entry its name (UTF-16LE units, then a 0x0000 unit), its size (64-bit
// little-endian) and its bytes; a 0x0000 unit where a name would start ends
// the list.
#pragma once

#include <cstdint>

constexpr unsigned char block_magic[3] = {'Z', 'O', 'Q'};
constexpr unsigned char zstd_frame_magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr uint64_t block_padding_size = 3;
constexpr uint64_t block_trailer_size = 8;

// The bootstrap decodes with the decoder's default window limit.
constexpr int max_window_log = 27;
// The smallest window a Zstandard frame can declare.
constexpr int min_window_log = 10;

// The smallest window that holds content_size bytes, within the limits: the
// decoder's memory follows the window, so no more than the content needs.
constexpr int window_log_for_content(uint64_t content_size) {
    int log = min_window_log;
    while (log < max_window_log && (uint64_t(1) << log) < content_size) ++log;
    return log;
}

// Size in the entry list of one entry's name and size fields.
constexpr uint64_t entry_header_size(uint64_t name_units) { return (name_units + 1) * 2 + 8; }
constexpr uint64_t end_marker_size = 2;
