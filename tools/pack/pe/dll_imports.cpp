#include "pe/dll_imports.h"

#include <cstdint>

#include "base/file_io.h"
#include "base/little_endian.h"
#include "pe/pe_format.h"
#include "pe/pe_reader.h"

namespace {

constexpr uint32_t directory_import = 1;
constexpr uint32_t import_descriptor_size = 20;
constexpr uint32_t import_descriptor_name = 12;
// A name longer than this is no DLL name a loader would find.
constexpr size_t import_name_limit = 256;

}  // namespace

std::vector<std::string> imported_dll_names(const std::filesystem::path& path) {
    std::vector<std::string> names;
    std::error_code error;
    const uint64_t file_size = std::filesystem::file_size(path, error);
    if (error) return names;
    const file_ptr file = open_file(path, "rb");
    if (!file) return names;
    pe_reader image([&file, file_size](uint64_t offset, void* out, size_t count) {
        if (offset > file_size || count > file_size - offset) return false;
        return seek_file(file.get(), offset) && read_file(file.get(), out, count) == count;
    });
    // PE32+ only: the main DLL check refuses anything else, and the
    // bootstrap loads nothing else.
    if (image.read_file_header() || image.read_optional_header(sizeof(uint16_t)) ||
        image.optional16(optional_magic) != optional_magic_pe32_plus) {
        return names;
    }
    const std::optional<pe_data_directory> imports = image.data_directory(directory_import);
    if (!imports || imports->rva == 0 || image.read_section_table()) return names;
    // The table ends with an all-zero descriptor; a damaged one ends where
    // the file does.
    for (uint32_t rva = imports->rva;; rva += import_descriptor_size) {
        unsigned char descriptor[import_descriptor_size];
        const std::optional<uint64_t> at = image.rva_to_offset(rva, sizeof descriptor);
        if (!at || !image.read(*at, descriptor, sizeof descriptor)) break;
        const uint32_t name_rva = load_le32(descriptor + import_descriptor_name);
        if (name_rva == 0) break;
        std::string name;
        for (;;) {
            const std::optional<uint64_t> unit = image.rva_to_offset(name_rva + static_cast<uint32_t>(name.size()), 1);
            char c = 0;
            if (!unit || !image.read(*unit, &c, 1) || c == '\0' || name.size() >= import_name_limit) break;
            name.push_back(c);
        }
        if (!name.empty()) names.push_back(name);
    }
    return names;
}
