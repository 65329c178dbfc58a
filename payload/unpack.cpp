#include "payload/unpack.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "errors/fatal.h"
#include "paths/bounded_string.h"
#include "paths/expand.h"
#include "payload/reader.h"

// File data moves from the reader to the file in chunks of this size.
static constexpr uint64_t write_chunk_size = 32768;

// Directories known to exist are remembered up to this count.
static constexpr size_t directory_cache_capacity = 1024;

// Names are read unit by unit straight into wchar_t, which is UTF-16 here.
static_assert(sizeof(wchar_t) == entry_name_unit_size, "a name unit is one wchar_t");
static wchar_t entry_name[entry_name_capacity];
// The path of the file being unpacked: target directory, "\", name.
static wchar_t unpack_file_path[path_buffer_capacity];
static unsigned char write_buffer[write_chunk_size];

// Directories known to exist. Entry 0 is the user's home directory, so it is
// never handed to CreateDirectoryW. Entries are appended only and never freed.
static wchar_t* directory_cache[directory_cache_capacity];
static int directory_cache_count;

static void read_entry_name_tail() {
    // The first unit is already in place; the rest follows one unit per read
    // until the terminating 0 unit has been stored.
    for (size_t i = 1;; ++i) {
        if (i >= entry_name_capacity) stop_immediately();
        read_attached_data(&entry_name[i], sizeof(wchar_t));
        if (entry_name[i] == L'\0') return;
    }
}

static void build_unpack_file_path(const wchar_t* target_directory) {
    copy_string_bounded(unpack_file_path, target_directory, path_buffer_capacity);
    append_string_bounded(unpack_file_path, L"\\", path_buffer_capacity);
    append_string_bounded(unpack_file_path, entry_name, path_buffer_capacity);
}

// Returns false when a stop was requested before the data was complete.
static bool write_entry_data(HANDLE file, uint64_t remaining, const std::atomic<bool>& stop_requested) {
    while (remaining > 0) {
        if (stop_requested.load()) return false;
        const uint64_t chunk = remaining <= write_chunk_size ? remaining : write_chunk_size;
        read_attached_data(write_buffer, chunk);
        DWORD written = 0;
        if (!WriteFile(file, write_buffer, static_cast<DWORD>(chunk), &written, nullptr)) {
            fatal_error_with_code("Error, couldn't unpack file to target path.", GetLastError());
        }
        remaining -= chunk;
    }
    return true;
}

// Creates the file, replacing one of the same name. The target directory is
// new, so the name is almost always free: asking for a new file first spares
// the file system the truncation that replacing implies (Wine truncates
// every file it opens to replace, and ext4 then writes the file out as soon
// as it is closed, making both the close and the later deletion slower).
static HANDLE create_entry_file(const wchar_t* path) {
    const HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
}

// The position of the last "\" that is not the first unit, or null.
static wchar_t* find_parent_separator(wchar_t* path) {
    const size_t length = wcslen(path);
    for (size_t i = length; i > 1; --i) {
        if (path[i - 1] == L'\\') return &path[i - 1];
    }
    return nullptr;
}

// A heap copy for the cache; null when memory is short, in which case the
// directory simply goes unremembered.
static wchar_t* duplicate_path(const wchar_t* path) {
    const size_t bytes = (wcslen(path) + 1) * sizeof(wchar_t);
    wchar_t* const copy = static_cast<wchar_t*>(malloc(bytes));
    if (copy != nullptr) memcpy(copy, path, bytes);
    return copy;
}

static void remember_directory(const wchar_t* directory) {
    if (directory_cache_count >= static_cast<int>(directory_cache_capacity)) return;
    wchar_t* const copy = duplicate_path(directory);
    if (copy == nullptr) return;
    directory_cache[directory_cache_count++] = copy;
}

static void seed_directory_cache() {
    wchar_t home[path_buffer_capacity];
    if (!expand_template_path(home, L"{HOME}", path_buffer_capacity)) fatal_expand_error(L"{HOME}");
    remember_directory(home);
}

// Creates one directory unless it is cached, is a drive ("C:") or exists.
static bool create_directory_cached(const wchar_t* directory) {
    if (directory_cache_count == 0) seed_directory_cache();
    for (int i = 0; i < directory_cache_count; ++i) {
        if (wcscmp(directory_cache[i], directory) == 0) return true;
    }
    const bool is_drive = directory[0] != L'\0' && directory[1] == L':' && directory[2] == L'\0';
    if (is_drive) return true;
    if (!CreateDirectoryW(directory, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    remember_directory(directory);
    return true;
}

// Makes the directory that contains path exist, as far as it can: a directory
// that could not be made shows up as the failure to open the file.
static void create_containing_directories(const wchar_t* path) {
    // Walks up one level for each directory that cannot be created yet, then
    // tries each level again on the way back down. Names in the attached data
    // nest only a few levels, so the recursion stays shallow.
    wchar_t directory[path_buffer_capacity];
    copy_string_bounded(directory, path, path_buffer_capacity);
    wchar_t* const separator = find_parent_separator(directory);
    if (separator == nullptr) return;
    *separator = L'\0';
    if (create_directory_cached(directory)) return;
    create_containing_directories(directory);
    create_directory_cached(directory);
}

void unpack_entries(unpack_mode mode, const wchar_t* target_directory, wchar_t* main_dll_path,
                    const std::atomic<bool>& stop_requested) {
    main_dll_path[0] = L'\0';
    for (bool first_entry = true;; first_entry = false) {
        // A console event is deleting the target directory: write nothing more.
        if (mode == unpack_mode::parent && stop_requested.load()) return;
        read_attached_data(&entry_name[0], sizeof(wchar_t));
        if (entry_name[0] == L'\0') return;    // end marker
        read_entry_name_tail();
        build_unpack_file_path(target_directory);

        if (first_entry) {
            copy_string_bounded(main_dll_path, unpack_file_path, path_buffer_capacity);
            // The child only needs to know where the parent put the main DLL.
            if (mode == unpack_mode::dll) return;
        }

        unsigned char size_bytes[entry_size_field_size];
        read_attached_data(size_bytes, sizeof size_bytes);
        uint64_t size = 0;
        for (size_t i = sizeof size_bytes; i > 0; --i) size = (size << 8) | size_bytes[i - 1];

        create_containing_directories(unpack_file_path);
        const HANDLE file = create_entry_file(unpack_file_path);
        if (file == INVALID_HANDLE_VALUE) fatal_open_error(unpack_file_path);
        const bool complete = write_entry_data(file, size, stop_requested);
        CloseHandle(file);
        if (!complete) return;
    }
}
