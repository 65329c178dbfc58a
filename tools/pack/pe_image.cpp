/*
 * Decides whether a file can serve as the main DLL by walking its headers from the DOS header to
 * the export name table and returning a phrase for the first check that fails. Each step takes its
 * offsets or sizes from the one before, so the order of the checks is also the order in which
 * problems are reported. File access goes through image_reader, which bounds it by the file size,
 * and addresses in the export data pass through rva_to_offset first.
 */
#include "pe_image.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "file_io.h"
#include "little_endian.h"
#include "pe_format.h"

namespace {

// The export directory is the first data directory.
constexpr uint32_t optional_export_directory = optional_data_directories;
constexpr uint32_t export_directory_size = 40;

// A 16-bit value gives at most "0xffff", which with its terminator takes 7 of the 8 bytes.
std::string hex16(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// Random access to the image without loading it: only the headers, the
// export directory and the name table are read.
class image_reader {
public:
    explicit image_reader(file_ptr file, uint64_t size) : file_(std::move(file)), size_(size) {}

    uint64_t size() const { return size_; }

    bool read(uint64_t offset, void* out, size_t count) {
        // Comparing count with the bytes left avoids a sum that could wrap, and the first test
        // keeps the subtraction from going below zero. In a 100-byte file, 20 bytes at offset 90
        // fail because only 10 are left.
        if (offset > size_ || count > size_ - offset) return false;
        return seek_file(file_.get(), offset) && read_file(file_.get(), out, count) == count;
    }

private:
    file_ptr file_;
    uint64_t size_;
};

// The address comes before the size here, the reverse of the section header, so the braced
// assignment in check_main_dll has to follow this order.
struct section {
    uint32_t virtual_address;
    uint32_t virtual_size;
    uint32_t raw_size;
    uint32_t raw_offset;
};

// File offset of count bytes at rva, if they all lie in the file: in the
// headers or in one section's raw data. Bytes a section has only in memory
// (beyond its raw size) are zeros the loader adds, not file contents; raw
// data beyond the virtual size is file alignment padding the loader skips.
bool rva_to_offset(const std::vector<section>& sections, uint32_t size_of_headers, uint32_t rva, uint32_t count,
                   uint64_t* offset) {
    // The sum is taken in 64 bits, so an rva near the 32-bit limit cannot wrap around and pass as
    // a header address.
    if (uint64_t(rva) + count <= size_of_headers) {
        *offset = rva;
        return true;
    }
    for (const section& s : sections) {
        if (rva < s.virtual_address) continue;
        const uint64_t delta = rva - s.virtual_address;
        const uint32_t mapped_size = s.virtual_size != 0 && s.virtual_size < s.raw_size ? s.virtual_size : s.raw_size;
        // With a section at 0x1000 whose raw data starts at 0x400, rva 0x1010 has delta 0x10 and
        // maps to 0x410.
        if (delta + count <= mapped_size) {
            *offset = uint64_t(s.raw_offset) + delta;
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> check_main_dll(const std::filesystem::path& path) {
    std::error_code error;
    const uint64_t file_size = std::filesystem::file_size(path, error);
    if (error) return "cannot be read (" + error.message() + ")";
    file_ptr file = open_file(path, "rb");
    if (!file) return "cannot be read (" + errno_text() + ")";
    image_reader image(std::move(file), file_size);

    unsigned char dos_header[64];
    if (!image.read(0, dos_header, sizeof dos_header) || dos_header[0] != 'M' || dos_header[1] != 'Z') {
        return "is not a PE image (no MZ header)";
    }
    const uint32_t pe_offset = load_le32(dos_header + 0x3C);
    unsigned char pe_header[24];  // signature and COFF file header
    if (!image.read(pe_offset, pe_header, sizeof pe_header) || std::memcmp(pe_header, "PE\0\0", 4) != 0) {
        return "is not a PE image (no PE signature)";
    }
    // The offsets count from the signature, so each is 4 more than the field's place in the COFF
    // header.
    const uint16_t machine = load_le16(pe_header + 4);
    const uint16_t section_count = load_le16(pe_header + 6);
    const uint16_t optional_header_size = load_le16(pe_header + 20);
    const uint16_t characteristics = load_le16(pe_header + 22);
    if (machine != machine_amd64) {
        return "is built for machine " + hex16(machine) + ", not x86-64 (0x8664); the bootstrap loads 64-bit DLLs";
    }
    if ((characteristics & file_dll) == 0) return "is not a DLL (an executable, without the DLL flag)";

    const uint64_t optional_offset = uint64_t(pe_offset) + sizeof pe_header;
    std::vector<unsigned char> optional(optional_header_size);
    // Two bytes are enough for the magic; the length needed by the later fields is checked once
    // the magic is known.
    if (optional_header_size < 2 || !image.read(optional_offset, optional.data(), optional.size())) {
        return "is not a PE image (truncated optional header)";
    }
    const uint16_t optional_magic = load_le16(optional.data());
    if (optional_magic != optional_magic_pe32_plus) {
        return std::string("does not have a PE32+ optional header (")
               + (optional_magic == optional_magic_pe32 ? "it is PE32, a 32-bit image" : "magic " + hex16(optional_magic))
               + ")";
    }
    // The 8 bytes are the entry's RVA and size. This length test also covers the header size and
    // RVA count fields, which lie ahead of the directories.
    if (optional_header_size < optional_export_directory + 8 || load_le32(&optional[optional_rva_count]) < 1) {
        return "exports nothing (no export directory); it must export " + std::string(main_dll_export);
    }
    const uint32_t size_of_headers = load_le32(&optional[optional_size_of_headers]);
    const uint32_t export_rva = load_le32(&optional[optional_export_directory]);
    if (export_rva == 0) return "exports nothing (no export directory); it must export " + std::string(main_dll_export);

    std::vector<unsigned char> section_table(size_t(section_count) * section_header_size);
    if (!image.read(optional_offset + optional_header_size, section_table.data(), section_table.size())) {
        return "is not a PE image (truncated section table)";
    }
    std::vector<section> sections(section_count);
    for (size_t i = 0; i < section_count; ++i) {
        const unsigned char* const header = &section_table[i * section_header_size];
        sections[i] = {load_le32(header + 12), load_le32(header + 8), load_le32(header + 16), load_le32(header + 20)};
    }

    const std::string damaged = "has a damaged export directory (";
    uint64_t offset = 0;
    unsigned char directory[export_directory_size];
    if (!rva_to_offset(sections, size_of_headers, export_rva, sizeof directory, &offset)
        || !image.read(offset, directory, sizeof directory)) {
        return damaged + "it lies outside the file)";
    }
    const uint32_t name_count = load_le32(directory + 24);
    const uint32_t names_rva = load_le32(directory + 32);
    // Each name takes a 4-byte entry, so a 4096-byte file can hold at most 1024. Testing this
    // before the allocation keeps a damaged count from requesting a huge table.
    if (name_count > image.size() / 4) return damaged + "impossible name count)";
    std::vector<unsigned char> name_table(size_t(name_count) * 4);
    // Without names the table's address is not looked up, and the file ends up reported as not
    // exporting run_code.
    if (name_count > 0
        && (!rva_to_offset(sections, size_of_headers, names_rva, name_count * 4, &offset)
            || !image.read(offset, name_table.data(), name_table.size()))) {
        return damaged + "the name table lies outside the file)";
    }
    // Compare each name with "run_code" and its terminator; a name too
    // close to the end of its section to hold them is some other name.
    const size_t wanted_size = std::strlen(main_dll_export) + 1;
    for (uint32_t i = 0; i < name_count; ++i) {
        // Has to hold wanted_size bytes, 9 for "run_code"; an export name of more than 15
        // characters needs a larger array.
        char name[16];
        if (rva_to_offset(sections, size_of_headers, load_le32(&name_table[size_t(i) * 4]), wanted_size, &offset)
            && image.read(offset, name, wanted_size) && std::memcmp(name, main_dll_export, wanted_size) == 0) {
            // The name alone decides; the export's ordinal and address are not looked at.
            return std::nullopt;
        }
    }
    return "does not export " + std::string(main_dll_export);
}
