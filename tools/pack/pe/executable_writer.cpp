/*
 * Writes the executable front to back, then returns to patch its headers. The block's size is
 * known only after the caller's function has streamed it, so section headers and image size cannot
 * be written first. The headers are edited in a copy and laid over the start of the output; the
 * checksum comes last because it covers everything else. Alignments, header room and the first
 * free address are taken from load_bootstrap as already checked.
 */
#include "pe/executable_writer.h"

#include <cstring>

#include "base/file_io.h"
#include "base/little_endian.h"
#include "base/output_file.h"
#include "base/pack_error.h"
#include "payload/attached_section.h"
#include "pe/pe_format.h"

namespace {

// An image's size and every section's address are 32-bit; Windows maps
// no image of 4 GiB or more.
constexpr uint64_t max_image_size = 0xFFFFFFFFull - 0xFFFF;

// Works in pieces of at most 4096 bytes: 5000 zeros go out as 4096 and 904, and a count of 0
// writes nothing.
void write_zeros(output_file& out, uint64_t count) {
    static const unsigned char zeros[4096] = {};
    while (count > 0) {
        const size_t n = count < sizeof zeros ? static_cast<size_t>(count) : sizeof zeros;
        out.write(zeros, n);
        count -= n;
    }
}

void put_section_header(unsigned char* header, const char (&name)[8], uint32_t virtual_size, uint32_t rva,
                        uint32_t raw_size, uint32_t raw_offset) {
    // Clearing first leaves the relocation and line number fields, which are not set below, at
    // zero.
    std::memset(header, 0, section_header_size);
    std::memcpy(header, name, section_name_size);
    store_le32(header + section_virtual_size, virtual_size);
    store_le32(header + section_virtual_address, rva);
    store_le32(header + section_raw_size, raw_size);
    store_le32(header + section_raw_offset, raw_offset);
    // Without the write and execute flags the section is mapped as read-only data.
    store_le32(header + section_characteristics, section_initialized_data | section_memory_read);
}

}  // namespace

// Reads the file from its start and leaves the four checksum bytes out, so their current value
// does not matter. Words are skipped by where they start, so checksum_offset has to be even.
uint32_t pe_checksum(std::FILE* file, uint64_t checksum_offset) {
    if (!seek_file(file, 0)) throw pack_error("cannot read the executable back (" + errno_text() + ")");
    std::vector<unsigned char> chunk(size_t(1) << 20);  // even, so words never straddle chunks
    uint64_t sum = 0;
    uint64_t position = 0;
    while (true) {
        const size_t got = read_file(file, chunk.data(), chunk.size());
        // A read of nothing means the end or an error; the ferror check after the loop tells them
        // apart.
        if (got == 0) break;
        if (got % 2 != 0) chunk[got] = 0;  // the last byte of an odd-sized file counts as a word
        for (size_t i = 0; i < got; i += 2) {
            const uint64_t at = position + i;
            if (at >= checksum_offset && at < checksum_offset + 4) continue;
            sum += load_le16(&chunk[i]);
            // Folding after each word keeps the sum within 16 bits: 0xFFFF + 0x0002 is 0x10001,
            // which becomes 0x0002.
            sum = (sum & 0xFFFF) + (sum >> 16);
        }
        position += got;
    }
    if (std::ferror(file)) throw pack_error("cannot read the executable back (" + errno_text() + ")");
    sum = (sum & 0xFFFF) + (sum >> 16);
    // The length added is the real one, without the padding byte of an odd-sized file.
    return static_cast<uint32_t>(sum + position);
}

executable_layout write_executable(const bootstrap_image& bootstrap, const std::vector<resource>& resources,
                                   const block_source& write_block_bytes, output_file& out) {
    static const char resource_section_name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
    const uint32_t file_alignment = bootstrap.file_alignment;
    const uint32_t section_alignment = bootstrap.section_alignment;

    const uint32_t resource_rva = bootstrap.next_section_rva;
    // The resource data entries hold RVAs, so the section's address must be fixed before its bytes
    // are built.
    const std::vector<unsigned char> resource_bytes = resource_section(resources, resource_rva);
    const uint32_t resource_size = static_cast<uint32_t>(resource_bytes.size());
    // The file and memory sizes are rounded separately. With alignments of 0x200 and 0x1000,
    // 0x1234 bytes of resources take 0x1400 in the file, and the block starts 0x2000 after them in
    // memory.
    const uint32_t resource_raw_size = align_up(resource_size, file_alignment);
    const uint32_t block_rva = resource_rva + align_up(resource_size, section_alignment);

    executable_layout layout;
    layout.resource_offset = static_cast<uint32_t>(align_up64(bootstrap.bytes.size(), file_alignment));
    layout.block_offset = layout.resource_offset + resource_raw_size;

    // The bootstrap's own bytes, then the added sections' data, each padded
    // to the file alignment.
    out.write(bootstrap.bytes.data(), bootstrap.bytes.size());
    write_zeros(out, layout.resource_offset - bootstrap.bytes.size());
    out.write(resource_bytes.data(), resource_bytes.size());
    write_zeros(out, resource_raw_size - resource_size);
    // The output now stands at block_offset. The returned length must be exactly what was
    // appended, because the padding and the section header are computed from it.
    layout.block_size = write_block_bytes(out);
    const uint64_t block_raw_size = align_up64(layout.block_size, file_alignment);
    write_zeros(out, block_raw_size - layout.block_size);
    layout.file_size = layout.block_offset + block_raw_size;

    // Summed in 64 bits and checked before the casts to 32 bits below, which would otherwise drop
    // the high part. By now the data is already in the output, so a throw leaves an unfinished
    // file behind.
    const uint64_t image_size = block_rva + align_up64(layout.block_size, section_alignment);
    if (image_size > max_image_size || layout.file_size > max_image_size) {
        throw pack_error("the attached data (" + std::to_string(layout.block_size)
                         + " bytes) is too large for an executable image, which must stay below 4 GiB");
    }

    std::vector<unsigned char> headers(bootstrap.bytes.begin(),
                                       bootstrap.bytes.begin() + static_cast<std::ptrdiff_t>(bootstrap.size_of_headers));
    // The COFF header lies directly in front of the optional header.
    const uint32_t coff = bootstrap.optional_header_offset - coff_header_size;
    unsigned char* const optional = &headers[bootstrap.optional_header_offset];
    store_le16(&headers[coff + coff_section_count], static_cast<uint16_t>(bootstrap.section_count + 2));
    // The first free slot behind the bootstrap's own section headers; load_bootstrap made sure
    // that this one and the next are zero.
    unsigned char* const added = &headers[bootstrap.section_table_offset + size_t(bootstrap.section_count) * section_header_size];
    put_section_header(added, resource_section_name, resource_size, resource_rva, resource_raw_size,
                       layout.resource_offset);
    put_section_header(added + section_header_size, attached_data_section_name,
                       static_cast<uint32_t>(layout.block_size), block_rva, static_cast<uint32_t>(block_raw_size),
                       layout.block_offset);
    store_le32(optional + optional_size_of_image, static_cast<uint32_t>(image_size));
    // Counts the padded file sizes of both sections, on top of the bootstrap's own figure.
    store_le32(optional + optional_size_of_initialized_data,
               static_cast<uint32_t>(load_le32(optional + optional_size_of_initialized_data) + resource_raw_size
                                     + block_raw_size));
    // Windows finds resources through this directory entry, not through the section's name. The
    // entry is at 112 + 2 * 8 = 128, its size field 4 bytes further, and the size is the unpadded
    // one.
    store_le32(optional + optional_data_directories + directory_resource * data_directory_size, resource_rva);
    store_le32(optional + optional_data_directories + directory_resource * data_directory_size + 4, resource_size);
    store_le32(optional + optional_checksum, 0);
    // Must come before the checksum, which is computed from the file as it then stands.
    out.overwrite(0, headers.data(), headers.size());

    const uint64_t checksum_offset = bootstrap.optional_header_offset + optional_checksum;
    unsigned char checksum[4];
    {
        // The inner scope releases the reading handle before the output is written again.
        const file_ptr written = out.read_back();
        store_le32(checksum, pe_checksum(written.get(), checksum_offset));
    }
    out.overwrite(checksum_offset, checksum, sizeof checksum);
    return layout;
}
