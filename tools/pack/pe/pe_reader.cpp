/*
 * Decodes the headers of a PE image through a caller-supplied byte source and translates RVAs into
 * file offsets. The stages build on one another: read_file_header finds the COFF header and the
 * declared optional header size, read_optional_header loads that many bytes into optional_, and
 * read_section_table starts where those bytes end. rva_to_offset needs the last two stages, since
 * it consults a field of optional_ and then sections_.
 */
#include "pe/pe_reader.h"

#include <cstring>

#include "base/little_endian.h"
#include "pe/pe_format.h"

std::optional<std::string> pe_reader::read_file_header() {
    unsigned char dos_header[dos_header_size];
    // The read comes first in the condition, so the two letters are compared only once the buffer
    // is filled.
    if (!source_(0, dos_header, sizeof dos_header) || dos_header[0] != 'M' || dos_header[1] != 'Z') {
        return "is not a PE image (no MZ header)";
    }
    const uint32_t pe_offset = load_le32(dos_header + dos_pe_offset_field);
    unsigned char pe_header[pe_signature_size + coff_header_size];
    if (!source_(pe_offset, pe_header, sizeof pe_header) || std::memcmp(pe_header, "PE\0\0", pe_signature_size) != 0) {
        return "is not a PE image (no PE signature)";
    }
    const unsigned char* const coff = pe_header + pe_signature_size;
    coff_header_offset_ = pe_offset + pe_signature_size;
    machine_ = load_le16(coff + coff_machine);
    section_count_ = load_le16(coff + coff_section_count);
    declared_optional_size_ = load_le16(coff + coff_optional_header_size);
    characteristics_ = load_le16(coff + coff_characteristics);
    return std::nullopt;
}

std::optional<std::string> pe_reader::read_optional_header(uint32_t minimum_size) {
    optional_header_offset_ = coff_header_offset_ + coff_header_size;
    // Takes the declared size, not minimum_size, because read_section_table uses the length of
    // optional_ to find the first section header.
    optional_.assign(declared_optional_size_, 0);
    if (declared_optional_size_ < minimum_size || !source_(optional_header_offset_, optional_.data(), optional_.size())) {
        return "is not a PE image (truncated optional header)";
    }
    return std::nullopt;
}

uint16_t pe_reader::optional16(uint32_t field) const { return load_le16(&optional_[field]); }
uint32_t pe_reader::optional32(uint32_t field) const { return load_le32(&optional_[field]); }

std::optional<pe_data_directory> pe_reader::data_directory(uint32_t index) const {
    const uint64_t at = optional_data_directories + uint64_t(index) * data_directory_size;
    // The length test runs before the count is read: with the entry inside optional_, the count
    // field, which lies ahead of the directories, is inside too.
    if (at + data_directory_size > optional_.size() || index >= optional32(optional_rva_count)) return std::nullopt;
    return pe_data_directory{load_le32(&optional_[at]), load_le32(&optional_[at + 4])};
}

std::optional<std::string> pe_reader::read_section_table() {
    section_table_offset_ = optional_header_offset_ + static_cast<uint32_t>(optional_.size());
    std::vector<unsigned char> table(size_t(section_count_) * section_header_size);
    if (!source_(section_table_offset_, table.data(), table.size())) {
        return "is not a PE image (truncated section table)";
    }
    sections_.resize(section_count_);
    for (size_t i = 0; i < section_count_; ++i) {
        const unsigned char* const header = &table[i * section_header_size];
        pe_section& section = sections_[i];
        // A name of eight characters fills the field and has no terminator.
        std::memcpy(section.name, header, section_name_size);
        section.virtual_size = load_le32(header + section_virtual_size);
        section.virtual_address = load_le32(header + section_virtual_address);
        section.raw_size = load_le32(header + section_raw_size);
        section.raw_offset = load_le32(header + section_raw_offset);
    }
    return std::nullopt;
}

std::optional<uint64_t> pe_reader::rva_to_offset(uint32_t rva, uint32_t count) const {
    if (uint64_t(rva) + count <= optional32(optional_size_of_headers)) return rva;
    for (const pe_section& s : sections_) {
        if (rva < s.virtual_address) continue;
        const uint64_t delta = rva - s.virtual_address;
        // A virtual size of 0x1234 with 0x1400 raw bytes gives 0x1234, while 0x3000 with 0x200
        // gives 0x200; a virtual size of 0 falls back to the raw size.
        const uint32_t mapped_size = s.virtual_size != 0 && s.virtual_size < s.raw_size ? s.virtual_size : s.raw_size;
        if (delta + count <= mapped_size) return uint64_t(s.raw_offset) + delta;
    }
    return std::nullopt;
}
