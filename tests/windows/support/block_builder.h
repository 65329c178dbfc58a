// Builds attached data blocks in memory, for cases the packer refuses to
// write (no entries, duplicate names, a list without its end marker).
#pragma once

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

namespace onefile_test {

using entry = std::pair<std::wstring, std::string>;

// A frame made with a checksum ends in it.
constexpr size_t frame_checksum_size = 4;

// The decompressed entry list; end_marker false leaves the final 0 unit off.
std::string make_entry_list(const std::vector<entry>& entries, bool end_marker = true);

// "ZOQ", one frame of content, three zero bytes and the trailer.
std::string make_block(const std::string& content, bool checksum = true, int window_log = 0);

// The same around a hand-made frame: no content size, no checksum, the
// given window descriptor byte, and the content as raw blocks.
std::string make_raw_frame_block(const std::string& content, unsigned char window_descriptor);

}    // namespace onefile_test
