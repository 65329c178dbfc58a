// The prebuilt bootstrap that build writes executables from: a 64-bit
// console or windowed program with no attached data linked in, no
// resources and no signature, which finds its block in a ".onefile"
// section of its image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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
    bool windowed = false;          // the Windows GUI subsystem, not the console
};

// The names of the bootstrap files that ship with onefile-pack: the
// console one and the windowed one (build --windowed).
constexpr const char* bootstrap_file_name = "onefile-bootstrap.exe";
constexpr const char* windowed_bootstrap_file_name = "onefile-bootstrap-windowed.exe";

// Where build looks for the file of that name when --bootstrap is not
// given, in this order: beside onefile-pack itself (a build tree, a Windows
// installation) and in ../lib/onefile (an installation under a prefix).
std::vector<std::filesystem::path> shipped_bootstrap_candidates(const char* file_name);

// The subsystem field of a PE image's optional header (2: windowed, 3:
// console), or nothing when the file is not a PE image.
std::optional<uint16_t> executable_subsystem(const std::filesystem::path& path);

// Reads the file and checks that two sections can be added to it; throws
// pack_error naming what is wrong.
bootstrap_image load_bootstrap(const std::filesystem::path& path);
