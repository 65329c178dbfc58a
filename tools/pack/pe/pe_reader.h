// The one reader of PE headers in the packer: the main DLL check and the
// prebuilt bootstrap read their images through it, field by field as
// pe_format.h names them. It reads in stages (the file header, the optional
// header, the section table), so each caller checks what it needs in the
// order it reports problems, and it never reads beyond the file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Copies count bytes at offset of the image into out; false unless they
// all lie in the file.
using pe_byte_source = std::function<bool(uint64_t offset, void* out, size_t count)>;

struct pe_section {
    char name[8];
    uint32_t virtual_size;
    uint32_t virtual_address;
    uint32_t raw_size;
    uint32_t raw_offset;
};

struct pe_data_directory {
    uint32_t rva;  // a file offset for the certificate table
    uint32_t size;
};

// Every read_ function returns what is wrong as a phrase that follows the
// file's name ("is not a PE image (no MZ header)"), or nothing.
class pe_reader {
public:
    explicit pe_reader(pe_byte_source source) : source_(std::move(source)) {}

    // Any other bytes of the image, such as those rva_to_offset finds.
    bool read(uint64_t offset, void* out, size_t count) const { return source_(offset, out, count); }

    // The DOS header, the "PE\0\0" signature and the COFF file header.
    std::optional<std::string> read_file_header();
    uint16_t machine() const { return machine_; }
    uint16_t characteristics() const { return characteristics_; }
    uint16_t section_count() const { return section_count_; }
    uint32_t coff_header_offset() const { return coff_header_offset_; }

    // The optional header, which must be at least minimum_size bytes long.
    std::optional<std::string> read_optional_header(uint32_t minimum_size);
    uint32_t optional_header_offset() const { return optional_header_offset_; }
    uint32_t optional_header_size() const { return static_cast<uint32_t>(optional_.size()); }
    // A field of the optional header by its offset (optional_* in
    // pe_format.h); the header holds it (see minimum_size).
    uint16_t optional16(uint32_t field) const;
    uint32_t optional32(uint32_t field) const;
    // A data directory (directory_* in pe_format.h); nothing when the
    // header counts fewer directories or is too short to hold it.
    std::optional<pe_data_directory> data_directory(uint32_t index) const;

    // The section headers, behind the optional header.
    std::optional<std::string> read_section_table();
    uint32_t section_table_offset() const { return section_table_offset_; }
    const std::vector<pe_section>& sections() const { return sections_; }

    // The file offset of count bytes at rva, if they all lie in the file: in
    // the headers or in one section's raw data. Bytes a section has only in
    // memory (beyond its raw size) are zeros the loader adds, not file
    // contents; raw data beyond the virtual size is file alignment padding
    // the loader skips.
    std::optional<uint64_t> rva_to_offset(uint32_t rva, uint32_t count) const;

private:
    pe_byte_source source_;
    uint16_t machine_ = 0;
    uint16_t characteristics_ = 0;
    uint16_t section_count_ = 0;
    uint16_t declared_optional_size_ = 0;
    uint32_t coff_header_offset_ = 0;
    uint32_t optional_header_offset_ = 0;
    std::vector<unsigned char> optional_;
    uint32_t section_table_offset_ = 0;
    std::vector<pe_section> sections_;
};
