/*
 * Decides whether a file can be the main DLL: an x86-64 PE32+ DLL that exports main_dll_export by
 * name. The checks run from the file header to the export names, each relying on what the earlier
 * ones read, and the first failure ends them. The result is empty on success, otherwise a phrase
 * that reads on from the file's name.
 */
#include "pe/pe_image.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/file_io.h"
#include "base/little_endian.h"
#include "pe/pe_format.h"
#include "pe/pe_reader.h"

namespace {

// Always six characters and a terminator, which fit the eight bytes.
std::string hex16(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

}  // namespace

std::optional<std::string> check_main_dll(const std::filesystem::path& path) {
    std::error_code error;
    const uint64_t file_size = std::filesystem::file_size(path, error);
    if (error) return "cannot be read (" + error.message() + ")";
    const file_ptr file = open_file(path, "rb");
    if (!file) return "cannot be read (" + errno_text() + ")";
    // Random access without loading the image: only the headers, the export
    // directory and the name table are read.
    pe_reader image([&file, file_size](uint64_t offset, void* out, size_t count) {
        // Written as a subtraction so that a huge offset from a damaged header cannot wrap around
        // and pass.
        if (offset > file_size || count > file_size - offset) return false;
        return seek_file(file.get(), offset) && read_file(file.get(), out, count) == count;
    });

    if (std::optional<std::string> problem = image.read_file_header()) return problem;
    const uint16_t machine = image.machine();
    if (machine != machine_amd64) {
        return "is built for machine " + hex16(machine) + ", not x86-64 (0x8664); the bootstrap loads 64-bit DLLs";
    }
    if ((image.characteristics() & file_dll) == 0) return "is not a DLL (an executable, without the DLL flag)";

    // Two bytes are enough for the magic, which must be known before data_directory is used: PE32
    // keeps its directories at another offset.
    if (std::optional<std::string> problem = image.read_optional_header(sizeof(uint16_t))) return problem;
    const uint16_t magic = image.optional16(optional_magic);
    if (magic != optional_magic_pe32_plus) {
        return std::string("does not have a PE32+ optional header (")
               + (magic == optional_magic_pe32 ? "it is PE32, a 32-bit image" : "magic " + hex16(magic)) + ")";
    }
    const std::string exports_nothing = "exports nothing (no export directory); it must export " + std::string(main_dll_export);
    const std::optional<pe_data_directory> exports = image.data_directory(directory_export);
    if (!exports || exports->rva == 0) return exports_nothing;

    // rva_to_offset needs the sections to turn a memory address into a file position, so the table
    // is read before the first lookup.
    if (std::optional<std::string> problem = image.read_section_table()) return problem;

    const std::string damaged = "has a damaged export directory (";
    unsigned char directory[export_directory_size];
    std::optional<uint64_t> offset = image.rva_to_offset(exports->rva, sizeof directory);
    if (!offset || !image.read(*offset, directory, sizeof directory)) return damaged + "it lies outside the file)";
    const uint32_t name_count = load_le32(directory + export_name_count);
    const uint32_t names_rva = load_le32(directory + export_name_pointers);
    // Each name takes a 4-byte pointer, so a 4000-byte file can hold at most 1000. Checking this
    // first keeps a damaged count from sizing the allocation below.
    if (name_count > file_size / export_name_pointer_size) return damaged + "impossible name count)";
    std::vector<unsigned char> name_table(size_t(name_count) * export_name_pointer_size);
    // A DLL that exports by ordinal only has no names and perhaps no name table, so there is
    // nothing to look up; the loop is skipped and the missing export is reported.
    if (name_count > 0) {
        offset = image.rva_to_offset(names_rva, name_count * export_name_pointer_size);
        if (!offset || !image.read(*offset, name_table.data(), name_table.size())) {
            return damaged + "the name table lies outside the file)";
        }
    }
    // Compare each name with "run_code" and its terminator; a name too
    // close to the end of its section to hold them is some other name.
    const size_t wanted_size = std::strlen(main_dll_export) + 1;
    for (uint32_t i = 0; i < name_count; ++i) {
        // Has to hold wanted_size bytes: "run_code" with its terminator takes 9 of the 16.
        char name[16];
        offset = image.rva_to_offset(load_le32(&name_table[size_t(i) * export_name_pointer_size]),
                                     static_cast<uint32_t>(wanted_size));
        // Including the terminator makes the match exact: "run_code2" differs in the ninth byte. A
        // name that cannot be read is passed over, not treated as damage.
        if (offset && image.read(*offset, name, wanted_size) && std::memcmp(name, main_dll_export, wanted_size) == 0) {
            return std::nullopt;
        }
    }
    return "does not export " + std::string(main_dll_export);
}
