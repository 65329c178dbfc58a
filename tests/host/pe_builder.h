// Minimal PE images built in memory, for main DLL fixtures: a DOS header, a
// PE header, one section that holds an export directory with chosen names
// and, when there are imports, an import directory naming those DLLs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct pe_image_options {
    uint16_t machine = 0x8664;
    bool pe32_plus = true;  // false: a PE32 (32-bit) optional header
    bool dll = true;        // the IMAGE_FILE_DLL characteristic
    bool export_directory = true;
    std::vector<std::string> exports = {"run_code"};
    std::vector<std::string> imports;  // DLL names, each with no functions
};

// Where the builder puts things, for tests that damage an image.
constexpr uint32_t pe_header_offset = 0x80;
constexpr uint32_t pe_section_file_offset = 0x200;  // the export directory starts the section
constexpr uint32_t pe_section_rva = 0x1000;

std::vector<unsigned char> build_pe_image(const pe_image_options& options);
