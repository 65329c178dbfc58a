/*
 * Finds the prebuilt bootstrap near the running packer and loads it, refusing an image that two
 * sections cannot be appended to. load_bootstrap takes the whole file into memory and lets a
 * pe_reader parse that buffer through a callback, in the order file header, optional header,
 * section table. The offsets, alignments and next free address it collects are what
 * write_executable later builds on without checking them again. executable_subsystem is the light
 * path: it reads a few header bytes from disk and reports any failure as an empty result instead
 * of throwing.
 */
#include "pe/bootstrap_image.h"

#include <algorithm>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "base/file_io.h"
#include "base/pack_error.h"
#include "payload/attached_section.h"
#include "pe/pe_format.h"
#include "pe/pe_reader.h"

namespace fs = std::filesystem;

namespace {

// Sections build adds: the resources and the attached data.
constexpr uint32_t added_section_count = 2;

// Clearing the lowest set bit leaves zero only when there was a single one: 4096 & 4095 is 0, 4608
// & 4607 is 4096. Zero needs its own test, since it would pass the second.
bool is_power_of_two(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The running program's own file, or empty when the system does not say.
fs::path own_executable() {
#if defined(_WIN32)
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        // GetModuleFileNameW returns the full buffer size when it had to cut the path, so only a
        // smaller length is a complete path. Otherwise the buffer doubles, 260 to 520 to 1040
        // units, and the call is repeated.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
#else
    std::error_code error;
    // This link leads to the running program on Linux; where it does not exist the error makes the
    // result empty.
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
#endif
}

}  // namespace

// Only builds the paths, without testing that the files exist. The ".." is removed textually: a
// packer in /usr/bin gives /usr/lib/onefile as the second directory.
std::vector<fs::path> shipped_bootstrap_candidates(const char* file_name) {
    const fs::path self = own_executable();
    if (self.empty()) return {};
    const fs::path directory = self.parent_path();
    return {directory / file_name, (directory / ".." / "lib" / "onefile" / file_name).lexically_normal()};
}

// The magic is not checked: the subsystem field is at offset 68 in both PE32 and PE32+, so 32-bit
// images get an answer too.
std::optional<uint16_t> executable_subsystem(const fs::path& path) {
    std::error_code error;
    const uint64_t file_size = fs::file_size(path, error);
    if (error) return std::nullopt;
    const file_ptr file = open_file(path, "rb");
    if (!file) return std::nullopt;
    pe_reader image([&file, file_size](uint64_t offset, void* out, size_t count) {
        // Subtracting after the first test keeps the sum from wrapping. In a 100-byte file, 8
        // bytes at offset 96 are refused because only 4 remain.
        if (offset > file_size || count > file_size - offset) return false;
        return seek_file(file.get(), offset) && read_file(file.get(), out, count) == count;
    });
    // Both calls return a problem text on failure, so a value here means stop. 70 bytes of the
    // optional header are enough to include the subsystem.
    if (image.read_file_header() || image.read_optional_header(optional_subsystem + sizeof(uint16_t))) {
        return std::nullopt;
    }
    return image.optional16(optional_subsystem);
}

bootstrap_image load_bootstrap(const fs::path& path) {
    const std::string name = path_to_utf8(path);
    // Throws on every call, so the code behind each check can rely on what was checked.
    const auto refuse = [&name](const std::string& problem) { throw pack_error(name + ": " + problem); };

    std::error_code error;
    const uint64_t file_size = fs::file_size(path, error);
    if (error) refuse("cannot be read (" + error.message() + ")");
    // Tested before the buffer is sized, so a huge file costs no allocation.
    if (file_size > (uint64_t(256) << 20)) refuse("is larger than 256 MiB, which no bootstrap is");
    const file_ptr file = open_file(path, "rb");
    if (!file) refuse("cannot be read (" + errno_text() + ")");
    bootstrap_image image;
    std::vector<unsigned char>& bytes = image.bytes;
    bytes.resize(static_cast<size_t>(file_size));
    if (read_file(file.get(), bytes.data(), bytes.size()) != bytes.size()) refuse("cannot be read (" + errno_text() + ")");

    const auto fits = [&bytes](uint64_t offset, uint64_t size) { return offset <= bytes.size() && size <= bytes.size() - offset; };
    pe_reader reader([&bytes, &fits](uint64_t offset, void* out, size_t count) {
        if (!fits(offset, count)) return false;
        std::memcpy(out, bytes.data() + offset, count);
        return true;
    });
    if (std::optional<std::string> problem = reader.read_file_header()) refuse(*problem);
    if (reader.machine() != machine_amd64) refuse("is not an x86-64 image");
    const uint16_t characteristics = reader.characteristics();
    // DLLs carry the executable-image flag as well, so that flag alone would let them through.
    if ((characteristics & file_dll) != 0 || (characteristics & file_executable_image) == 0) {
        refuse("is not a program (it is a DLL or an object)");
    }
    if (std::optional<std::string> problem = reader.read_optional_header(optional_data_directories)) refuse(*problem);
    image.section_count = reader.section_count();
    image.optional_header_offset = reader.optional_header_offset();
    // The directory offsets used below hold for PE32+ only, so the magic has to be settled before
    // data_directory is called.
    if (reader.optional16(optional_magic) != optional_magic_pe32_plus) refuse("is not a PE32+ (64-bit) image");
    const uint16_t subsystem = reader.optional16(optional_subsystem);
    if (subsystem != subsystem_windows_console && subsystem != subsystem_windows_gui) {
        refuse("is neither a console nor a windowed program");
    }
    image.windowed = subsystem == subsystem_windows_gui;

    const std::optional<pe_data_directory> certificates = reader.data_directory(directory_certificate);
    const std::optional<pe_data_directory> resources = reader.data_directory(directory_resource);
    if (!certificates || !resources) refuse("is not a PE image (too few data directories)");
    if (certificates->rva != 0 || certificates->size != 0) {
        refuse("is signed; sections added to it would break the signature (build from the unsigned bootstrap and "
               "sign the finished executable)");
    }
    // write_executable points the resource directory at its own section, which would leave
    // existing resources unreachable.
    if (resources->rva != 0 || resources->size != 0) {
        refuse("has resources of its own; build writes the executable's resources (manifest, icon, version "
               "information) and takes a bootstrap without any");
    }

    image.file_alignment = reader.optional32(optional_file_alignment);
    image.section_alignment = reader.optional32(optional_section_alignment);
    // Two powers of two in this order make the section alignment a multiple of the file alignment.
    // Neither can be zero, which align_up would divide by.
    if (!is_power_of_two(image.file_alignment) || image.file_alignment < min_file_alignment
        || image.file_alignment > max_file_alignment || !is_power_of_two(image.section_alignment)
        || image.section_alignment < image.file_alignment) {
        refuse("has an invalid file or section alignment");
    }
    image.size_of_headers = reader.optional32(optional_size_of_headers);
    if (std::optional<std::string> problem = reader.read_section_table()) refuse(*problem);
    image.section_table_offset = reader.section_table_offset();
    const uint64_t table_end = uint64_t(image.section_table_offset) + uint64_t(image.section_count) * section_header_size;

    // The sections follow each other in memory; the added ones go behind
    // the last. The headers end where the first section's data begins.
    uint64_t memory_end = align_up(image.size_of_headers, image.section_alignment);
    uint64_t first_data = image.size_of_headers;
    for (const pe_section& section : reader.sections()) {
        // The name fills all eight bytes and has no terminator, so it is compared as bytes, not as
        // a string.
        if (std::memcmp(section.name, attached_data_section_name, section_name_size) == 0) {
            refuse("holds attached data already (a \".onefile\" section); build takes the bootstrap itself");
        }
        if (section.virtual_address != memory_end) refuse("is damaged (its sections do not follow each other in memory)");
        // The loader maps VirtualSize bytes, or the raw size when that is 0.
        const uint32_t mapped_size = section.virtual_size != 0 ? section.virtual_size : section.raw_size;
        // With an alignment of 0x1000, a section at 0x1000 that maps 0x1234 bytes ends at 0x2234,
        // so the next one must start at 0x3000.
        memory_end = align_up64(uint64_t(section.virtual_address) + mapped_size, image.section_alignment);
        // A section without raw data, such as uninitialized data, may have a raw offset of 0;
        // counting it would leave no header room at all.
        if (section.raw_size != 0) {
            if (!fits(section.raw_offset, section.raw_size)) refuse("is damaged (a section lies outside the file)");
            first_data = std::min<uint64_t>(first_data, section.raw_offset);
        }
    }
    // The field is 32-bit, so equality also proves that memory_end fits the narrowing below.
    if (memory_end != reader.optional32(optional_size_of_image)) {
        refuse("is damaged (its size of image does not match its sections)");
    }
    image.next_section_rva = static_cast<uint32_t>(memory_end);

    // Six sections with their table at 0x188 end at 0x278, and two more headers reach 0x2C8. That
    // must stay below the first section's data and within the headers, the part write_executable
    // rewrites. A nonzero byte in the gap means something else is stored there and would be
    // overwritten.
    const uint64_t room_end = table_end + added_section_count * section_header_size;
    if (room_end > first_data || room_end > image.size_of_headers
        || !std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(table_end),
                        bytes.begin() + static_cast<std::ptrdiff_t>(room_end), [](unsigned char b) { return b == 0; })) {
        refuse("has no room in its headers for two more section headers");
    }
    return image;
}
