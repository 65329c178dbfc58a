#include "bootstrap/load_failure.h"

#include <wchar.h>

#include "errors/messages.h"
#include "paths/bounded_string.h"

// The import tables are read from the files as they lie in the directory:
// each is mapped as plain data, its headers and import descriptors checked
// against the file's size before they are read. This runs only after the
// load has failed, just before the process ends, so nothing it maps is
// unmapped.

// How far the walk goes: DLLs beside the main DLL that import each other
// in a cycle are visited once, and a tree deeper than this is not one a
// packer writes.
static constexpr int walk_depth_limit = 16;
static constexpr int visited_capacity = 128;
static constexpr size_t import_name_capacity = 256;

// winerror.h of mingw-w64 lacks it.
static constexpr DWORD error_virus_infected = 225;    // ERROR_VIRUS_INFECTED

namespace {
struct mapped_file {
    const unsigned char* bytes = nullptr;
    size_t size = 0;
};

// The names of the DLLs visited so far, lower-cased ASCII.
struct visited_names {
    wchar_t names[visited_capacity][import_name_capacity];
    int count = 0;
};

enum class image_kind { unreadable, foreign, windows_64_bit_dll };

// What the walk is after, and what it found.
struct walk {
    DWORD error;
    const wchar_t* directory;
    visited_names visited;
    wchar_t found_name[import_name_capacity];
    wchar_t importer[path_buffer_capacity];
};
}  // namespace

static bool map_file(const wchar_t* path, mapped_file* file) {
    const HANDLE handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    const bool sized = GetFileSizeEx(handle, &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 32);
    const HANDLE mapping = sized ? CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr) : nullptr;
    CloseHandle(handle);
    if (mapping == nullptr) return false;
    const void* const view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    CloseHandle(mapping);
    if (view == nullptr) return false;
    file->bytes = static_cast<const unsigned char*>(view);
    file->size = static_cast<size_t>(size.QuadPart);
    return true;
}

static bool fits(const mapped_file& file, size_t offset, size_t length) {
    return offset <= file.size && length <= file.size - offset;
}

static const IMAGE_NT_HEADERS64* nt_headers(const mapped_file& file) {
    if (!fits(file, 0, sizeof(IMAGE_DOS_HEADER))) return nullptr;
    const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(file.bytes);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0) return nullptr;
    const size_t offset = static_cast<size_t>(dos->e_lfanew);
    // The 32-bit form is the shorter; its fields up to the magic are the same.
    if (!fits(file, offset, sizeof(IMAGE_NT_HEADERS32))) return nullptr;
    const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(file.bytes + offset);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
    return nt;
}

static image_kind examine(const mapped_file& file) {
    const IMAGE_NT_HEADERS64* const nt = nt_headers(file);
    if (nt == nullptr) return image_kind::foreign;
    const size_t offset = reinterpret_cast<const unsigned char*>(nt) - file.bytes;
    if (nt->FileHeader.Machine != IMAGE_FILE_MACHINE_AMD64 ||
        nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        (nt->FileHeader.Characteristics & IMAGE_FILE_DLL) == 0 || !fits(file, offset, sizeof(IMAGE_NT_HEADERS64))) {
        return image_kind::foreign;
    }
    return image_kind::windows_64_bit_dll;
}

// The file offset of rva, through the section that holds it; false when
// none does.
static bool file_offset_of(const mapped_file& file, const IMAGE_NT_HEADERS64* nt, DWORD rva, size_t* offset) {
    const size_t sections_offset = reinterpret_cast<const unsigned char*>(IMAGE_FIRST_SECTION(nt)) - file.bytes;
    const size_t count = nt->FileHeader.NumberOfSections;
    if (!fits(file, sections_offset, count * sizeof(IMAGE_SECTION_HEADER))) return false;
    const auto* const sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(file.bytes + sections_offset);
    for (size_t i = 0; i < count; ++i) {
        const IMAGE_SECTION_HEADER& section = sections[i];
        const DWORD extent = section.SizeOfRawData > section.Misc.VirtualSize ? section.SizeOfRawData
                                                                             : section.Misc.VirtualSize;
        if (rva >= section.VirtualAddress && rva - section.VirtualAddress < extent) {
            *offset = static_cast<size_t>(section.PointerToRawData) + (rva - section.VirtualAddress);
            return true;
        }
    }
    return false;
}

static wchar_t ascii_lower(wchar_t unit) { return unit >= L'A' && unit <= L'Z' ? unit + (L'a' - L'A') : unit; }

static bool starts_with_ascii_ignoring_case(const wchar_t* text, const wchar_t* prefix) {
    for (; *prefix != L'\0'; ++text, ++prefix) {
        if (ascii_lower(*text) != *prefix) return false;
    }
    return true;
}

// Marks name as visited; false when it was already.
static bool visit(visited_names* visited, const wchar_t* name) {
    wchar_t lower[import_name_capacity];
    size_t i = 0;
    for (; name[i] != L'\0' && i + 1 < import_name_capacity; ++i) lower[i] = ascii_lower(name[i]);
    lower[i] = L'\0';
    for (int v = 0; v < visited->count; ++v) {
        if (wcscmp(visited->names[v], lower) == 0) return false;
    }
    if (visited->count < visited_capacity) copy_string_bounded(visited->names[visited->count++], lower, import_name_capacity);
    return true;
}

static bool is_file(const wchar_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

static bool in_system_directory(const wchar_t* name) {
    wchar_t path[path_buffer_capacity];
    const UINT length = GetSystemDirectoryW(path, path_buffer_capacity);
    if (length == 0 || length >= path_buffer_capacity - import_name_capacity - 1) return false;
    append_char_bounded(path, L'\\', path_buffer_capacity);
    append_string_bounded(path, name, path_buffer_capacity);
    return is_file(path);
}

static bool look_into(walk* w, const wchar_t* dll_path, int depth);

// One import of the DLL at importer_path, by name. True when the walk has
// found what it is after.
static bool look_at_import(walk* w, const wchar_t* importer_path, const wchar_t* name, int depth) {
    // API sets (api-ms-win-..., ext-ms-...) are no files: the loader maps
    // them to the system's DLLs.
    if (starts_with_ascii_ignoring_case(name, L"api-ms-") || starts_with_ascii_ignoring_case(name, L"ext-ms-")) {
        return false;
    }
    if (!visit(&w->visited, name)) return false;
    wchar_t beside[path_buffer_capacity];
    copy_string_bounded(beside, w->directory, path_buffer_capacity);
    append_char_bounded(beside, L'\\', path_buffer_capacity);
    append_string_bounded(beside, name, path_buffer_capacity);
    // The loader looks beside the DLL before the system directory.
    if (is_file(beside)) return depth < walk_depth_limit && look_into(w, beside, depth + 1);
    if (in_system_directory(name)) return false;
    if (w->error != ERROR_MOD_NOT_FOUND) return false;
    copy_string_bounded(w->found_name, name, import_name_capacity);
    copy_string_bounded(w->importer, importer_path, path_buffer_capacity);
    return true;
}

// The DLL at dll_path, which lies beside the main DLL: not a 64-bit DLL
// (for 193), or its imports in their order, depth first.
static bool look_into(walk* w, const wchar_t* dll_path, int depth) {
    mapped_file file;
    if (!map_file(dll_path, &file)) return false;
    if (examine(file) != image_kind::windows_64_bit_dll) {
        if (w->error != ERROR_BAD_EXE_FORMAT) return false;
        copy_string_bounded(w->importer, dll_path, path_buffer_capacity);
        return true;
    }
    const IMAGE_NT_HEADERS64* const nt = nt_headers(file);
    if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) return false;
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    size_t offset = 0;
    if (imports.VirtualAddress == 0 || !file_offset_of(file, nt, imports.VirtualAddress, &offset)) return false;
    for (;; offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        if (!fits(file, offset, sizeof(IMAGE_IMPORT_DESCRIPTOR))) return false;
        const auto* const descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(file.bytes + offset);
        // The table ends with an all-zero descriptor.
        if (descriptor->Name == 0) return false;
        size_t name_offset = 0;
        if (!file_offset_of(file, nt, descriptor->Name, &name_offset)) return false;
        // Names are ASCII in practice; each byte becomes one unit.
        wchar_t name[import_name_capacity];
        size_t length = 0;
        for (; length + 1 < import_name_capacity && fits(file, name_offset + length, 1); ++length) {
            const unsigned char byte = file.bytes[name_offset + length];
            if (byte == 0) break;
            name[length] = byte;
        }
        name[length] = L'\0';
        if (length > 0 && look_at_import(w, dll_path, name, depth)) return true;
    }
}

static walk failure_walk;

void fatal_load_error(const wchar_t* main_dll_path, const wchar_t* directory, DWORD error) {
    static wchar_t detail[2 * path_buffer_capacity + 512];
    walk* const w = &failure_walk;
    w->error = error;
    w->directory = directory;
    const wchar_t* const main_name = wcsrchr(main_dll_path, L'\\') != nullptr ? wcsrchr(main_dll_path, L'\\') + 1
                                                                                : main_dll_path;
    visit(&w->visited, main_name);
    const bool found = (error == ERROR_MOD_NOT_FOUND || error == ERROR_BAD_EXE_FORMAT) && look_into(w, main_dll_path, 0);
    const size_t capacity = sizeof detail / sizeof detail[0];
    if (error == ERROR_MOD_NOT_FOUND && found) {
        copy_string_bounded(detail, L"'", capacity);
        append_string_bounded(detail, w->found_name, capacity);
        append_string_bounded(detail, L"', imported by '", capacity);
        append_string_bounded(detail, w->importer, capacity);
        append_string_bounded(detail, L"', ", capacity);
        append_string_bounded(detail, missing_import_detail, capacity);
    } else if (error == ERROR_BAD_EXE_FORMAT) {
        copy_string_bounded(detail, L"'", capacity);
        append_string_bounded(detail, found ? w->importer : main_dll_path, capacity);
        append_string_bounded(detail, L"' ", capacity);
        append_string_bounded(detail, not_a_64_bit_dll_detail, capacity);
    } else if (error == ERROR_ACCESS_DISABLED_BY_POLICY || error == error_virus_infected) {
        copy_string_bounded(detail, forbidden_code_detail, capacity);
        append_string_bounded(detail, L" '", capacity);
        append_string_bounded(detail, directory, capacity);
        append_string_bounded(detail, L"': ", capacity);
        append_string_bounded(detail, forbidden_code_way_out, capacity);
    } else {
        copy_string_bounded(detail, L"'", capacity);
        append_string_bounded(detail, main_dll_path, capacity);
        append_string_bounded(detail, L"'", capacity);
    }
    fatal_detailed_error_with_code(load_main_dll_message, detail, error);
}
