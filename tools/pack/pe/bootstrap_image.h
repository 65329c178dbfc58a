// The prebuilt bootstrap that build writes executables from: a 64-bit
// console program with no attached data linked in, no resources and no
// signature, which finds its block in a ".onefile" section of its image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct bootstrap_image {
    std::vector<unsigned char> bytes;  // the whole file
    uint32_t optional_header_offset = 0;
    uint32_t section_table_offset = 0;
    uint16_t section_count = 0;
    uint32_t file_alignment = 0;
    uint32_t section_alignment = 0;
    uint32_t size_of_headers = 0;
    uint32_t next_section_rva = 0;  // where a section added to the image starts in memory
};

// The name of the bootstrap file that ships with onefile-pack.
constexpr const char* bootstrap_file_name = "onefile-bootstrap.exe";

// Where build looks for it when --bootstrap is not given, in this order:
// beside onefile-pack itself (a build tree, a Windows installation) and in
// ../lib/onefile (an installation under a prefix).
std::vector<std::filesystem::path> shipped_bootstrap_candidates();

// Reads the file and checks that two sections can be added to it; throws
// pack_error naming what is wrong.
bootstrap_image load_bootstrap(const std::filesystem::path& path);
