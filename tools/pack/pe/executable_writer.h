// A finished onefile executable out of the prebuilt bootstrap: its image
// with two sections added behind its last one, ".rsrc" with the resources
// and ".onefile" with the attached data block, each starting on a file
// alignment boundary, and the headers updated to match (section count,
// size of image, size of initialized data, resource directory, checksum).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pe/app_resources.h"
#include "pe/bootstrap_image.h"

class output_file;

// Appends the block to the output and returns its length.
using block_source = std::function<uint64_t(output_file&)>;

struct executable_layout {
    uint32_t resource_offset = 0;  // file offsets of the added sections
    uint32_t block_offset = 0;
    uint64_t block_size = 0;
    uint64_t file_size = 0;
};

// Writes the whole executable to out; throws pack_error when the block is
// too large for an image or the output cannot be written.
executable_layout write_executable(const bootstrap_image& bootstrap, const std::vector<resource>& resources,
                                   const block_source& write_block_bytes, output_file& out);

// The image checksum of a PE file (the optional header's CheckSum field,
// which counts as zero): its 16-bit words summed with the carries folded
// back in, plus the file's length.
uint32_t pe_checksum(std::FILE* file, uint64_t checksum_offset);
