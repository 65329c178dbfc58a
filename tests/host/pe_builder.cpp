/*
 * Builds a small one-section PE image in memory from a set of options, either PE32 or PE32+. The
 * section is composed first, with export data, a single code byte and then an optional import
 * directory, because its final size determines header fields and the length of the image. Headers
 * are then written into a zero-filled buffer, so a field that is not set explicitly reads as zero,
 * and the section is copied in last. Inside the section, positions are vector offsets; adding
 * pe_section_rva turns them into the RVAs that the tables store.
 */
#include "pe_builder.h"

#include <algorithm>

namespace {

// Stores the low 16 bits in little-endian order and drops any higher bits. Indexing is unchecked,
// so the caller must have sized the vector to hold offset + 1.
void put16(std::vector<unsigned char>& image, size_t offset, uint32_t value) {
    image[offset] = static_cast<unsigned char>(value);
    image[offset + 1] = static_cast<unsigned char>(value >> 8);
}

void put32(std::vector<unsigned char>& image, size_t offset, uint32_t value) {
    put16(image, offset, value & 0xFFFF);
    put16(image, offset + 2, value >> 16);
}

// Rounds up by integer division, so the alignment must be nonzero but need not be a power of two.
// With 0x200, 0x201 becomes 0x400, while 0x200 and 0 stay as they are.
constexpr uint32_t align_up(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The export section's bytes, laid out from its start at pe_section_rva:
// directory, address table, name pointers, ordinals, then the strings.
std::vector<unsigned char> export_section(const std::vector<std::string>& names) {
    const uint32_t count = static_cast<uint32_t>(names.size());
    const uint32_t functions = 40;
    const uint32_t name_pointers = functions + 4 * count;
    const uint32_t ordinals = name_pointers + 4 * count;
    const uint32_t strings = ordinals + 2 * count;
    // Reserves the fixed-size tables as zeros so strings can be appended behind them. For two
    // names the tables start at 40, 48 and 56, and the strings at 60.
    std::vector<unsigned char> section(strings);
    const std::string dll_name = "app.dll";
    // Returns the RVA at which the text starts, taken before the insert moves the end. Growing the
    // vector may reallocate it, which is harmless here because put32 receives the vector and an
    // offset, not a pointer into the data.
    const auto append_string = [&section](const std::string& text) {
        const uint32_t rva = pe_section_rva + static_cast<uint32_t>(section.size());
        section.insert(section.end(), text.begin(), text.end());
        section.push_back(0);
        return rva;
    };
    put32(section, 12, append_string(dll_name));  // Name
    put32(section, 16, 1);                         // Base
    put32(section, 20, count);                     // NumberOfFunctions
    put32(section, 24, count);                     // NumberOfNames
    put32(section, 28, pe_section_rva + functions);
    put32(section, 32, pe_section_rva + name_pointers);
    put32(section, 36, pe_section_rva + ordinals);
    for (uint32_t i = 0; i < count; ++i) {
        // The ordinal table holds indexes into the address table, without the base: entry 0 is
        // exported as ordinal 1. Names keep the order the caller gave them.
        put16(section, ordinals + 2 * i, i);
        put32(section, name_pointers + 4 * i, append_string(names[i]));
    }
    // The functions: one "ret" behind the export data, since an address
    // inside the export directory would make them forwarders.
    const uint32_t code = pe_section_rva + static_cast<uint32_t>(section.size());
    section.push_back(0xC3);
    for (uint32_t i = 0; i < count; ++i) put32(section, functions + 4 * i, code);
    return section;
}

// Appends an import directory for these DLLs to the section: the
// descriptors and their terminator, one empty thunk list they share, then
// the names. Returns its RVA.
uint32_t append_import_directory(std::vector<unsigned char>& section, const std::vector<std::string>& dlls) {
    while (section.size() % 4 != 0) section.push_back(0);
    const uint32_t directory = static_cast<uint32_t>(section.size());
    // The extra descriptor stays zero and ends the list. Two DLLs take 60 bytes, with the
    // terminator at 40 to 59.
    section.resize(section.size() + 20 * (dlls.size() + 1));
    const uint32_t thunks = static_cast<uint32_t>(section.size());
    // Eight zero bytes are one null thunk in PE32+ and cover the 4-byte one in PE32, so the same
    // layout serves both formats.
    section.resize(section.size() + 8);
    for (size_t i = 0; i < dlls.size(); ++i) {
        const uint32_t name = static_cast<uint32_t>(section.size());
        section.insert(section.end(), dlls[i].begin(), dlls[i].end());
        section.push_back(0);
        const size_t descriptor = directory + 20 * i;
        put32(section, descriptor + 0, pe_section_rva + thunks);   // OriginalFirstThunk
        put32(section, descriptor + 12, pe_section_rva + name);    // Name
        put32(section, descriptor + 16, pe_section_rva + thunks);  // FirstThunk
    }
    return pe_section_rva + directory;
}

}  // namespace

std::vector<unsigned char> build_pe_image(const pe_image_options& options) {
    const uint32_t file_alignment = 0x200;
    const uint32_t section_alignment = 0x1000;
    std::vector<unsigned char> section = export_section(options.exports);
    // Must be measured before the imports are appended, or the export directory's range would take
    // in the code byte and turn the exports into forwarders.
    const uint32_t export_size = static_cast<uint32_t>(section.size()) - 1;  // all but the code byte
    const uint32_t import_rva = options.imports.empty() ? 0 : append_import_directory(section, options.imports);
    const uint32_t raw_size = align_up(static_cast<uint32_t>(section.size()), file_alignment);
    std::vector<unsigned char> image(pe_section_file_offset + raw_size);

    image[0] = 'M';
    image[1] = 'Z';
    put32(image, 0x3C, pe_header_offset);

    const uint32_t coff = pe_header_offset + 4;
    image[pe_header_offset] = 'P';
    image[pe_header_offset + 1] = 'E';
    // Both sizes include 16 data directories of 8 bytes: 112 + 128 for PE32+, 96 + 128 for PE32.
    const uint16_t optional_size = options.pe32_plus ? 240 : 224;
    put16(image, coff + 0, options.machine);
    put16(image, coff + 2, 1);  // NumberOfSections
    put16(image, coff + 16, optional_size);
    uint32_t characteristics = 0x0002;  // executable image
    characteristics |= options.pe32_plus ? 0x0020 : 0x0100;  // large address aware : 32-bit machine
    if (options.dll) characteristics |= 0x2000;
    put16(image, coff + 18, characteristics);

    const uint32_t optional = coff + 20;
    put16(image, optional, options.pe32_plus ? 0x20B : 0x10B);
    put32(image, optional + 32, section_alignment);
    put32(image, optional + 36, file_alignment);
    // SizeOfImage, counted in memory rather than file terms: the section's RVA plus its unpadded
    // size rounded up to whole 0x1000 pages.
    put32(image, optional + 56, pe_section_rva + align_up(static_cast<uint32_t>(section.size()), section_alignment));
    put32(image, optional + 60, pe_section_file_offset);  // SizeOfHeaders
    put16(image, optional + 68, 3);                       // console subsystem
    // PE32+ has a 64-bit ImageBase at offset 24, here 0x180000000; PE32 has a 32-bit one at 28.
    if (options.pe32_plus) {
        put32(image, optional + 24, 0x80000000);  // ImageBase, low half
        put32(image, optional + 28, 0x1);         // ImageBase, high half
    } else {
        put32(image, optional + 28, 0x10000000);  // ImageBase
    }
    const uint32_t rva_count = options.pe32_plus ? optional + 108 : optional + 92;
    put32(image, rva_count, 16);
    // Without this option the export data still sits in the section, but the directory entry stays
    // zero, so nothing in the headers points to it.
    if (options.export_directory) {
        put32(image, rva_count + 4, pe_section_rva);
        put32(image, rva_count + 8, export_size);
    }
    // Zero means no imports were requested. The size covers the descriptors and their terminator,
    // not the thunks or names.
    if (import_rva != 0) {
        put32(image, rva_count + 12, import_rva);
        put32(image, rva_count + 16, 20 * static_cast<uint32_t>(options.imports.size() + 1));
    }

    // The section table begins right after the optional header, so this position depends on the
    // size recorded in the COFF header.
    const uint32_t header = optional + optional_size;
    const char name[8] = {'.', 'e', 'd', 'a', 't', 'a', 0, 0};
    for (int i = 0; i < 8; ++i) image[header + i] = static_cast<unsigned char>(name[i]);
    put32(image, header + 8, static_cast<uint32_t>(section.size()));  // VirtualSize
    put32(image, header + 12, pe_section_rva);
    put32(image, header + 16, raw_size);
    put32(image, header + 20, pe_section_file_offset);
    put32(image, header + 36, 0x40000040);  // initialized data, readable

    std::copy(section.begin(), section.end(), image.begin() + pe_section_file_offset);
    return image;
}
