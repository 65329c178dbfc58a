/*
 * Builds the path templates of a cached run, judges whether a directory found there may serve it,
 * and makes the levels above it. Both checks test privacy before the record is read, and main_dll
 * is written only when the record matches. Each check that reaches cache_record_matches replaces
 * the one accepted record held there, so a pending whole check covers the last directory checked.
 */
#include "cache/cache_directory.h"

#include <windows.h>

#include <wchar.h>

#include "cache/cache_record.h"
#include "cache/in_use_mark.h"
#include "cache/private_directory_check.h"

static void append_hash_digits(wchar_t* path_template, const unsigned char* content_hash) {
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    for (size_t i = 0; i < cache_name_hash_bytes; ++i) {
        // High half first: byte 0xA7 becomes "a7".
        append_char_bounded(path_template, digits[content_hash[i] >> 4], path_buffer_capacity);
        append_char_bounded(path_template, digits[content_hash[i] & 15], path_buffer_capacity);
    }
}

void make_cached_templates(const cached_mode_settings& settings, wchar_t cache_directory_template[path_buffer_capacity],
                       wchar_t fill_directory_template[path_buffer_capacity]) {
    copy_string_bounded(cache_directory_template, settings.cache_template, path_buffer_capacity);
    append_char_bounded(cache_directory_template, L'\\', path_buffer_capacity);
    append_hash_digits(cache_directory_template, settings.content_hash);
    copy_string_bounded(fill_directory_template, cache_directory_template, path_buffer_capacity);
    // Appended to the finished cache path, so both directories share a parent and the fill can be
    // renamed into place.
    append_string_bounded(fill_directory_template, fill_infix, path_buffer_capacity);
    append_string_bounded(fill_directory_template, L"{PID}-{RANDOM}", path_buffer_capacity);
}

bool cache_directory_usable(const wchar_t* directory, const unsigned char* content_hash,
                            wchar_t main_dll[max_entry_name_units + 1]) {
    return is_private_directory(directory) && cache_record_matches(directory, content_hash, main_dll);
}

bool use_cache_directory(const wchar_t* directory, const unsigned char* content_hash,
                         wchar_t main_dll[max_entry_name_units + 1]) {
    const HANDLE handle = open_directory_to_mark(directory);
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (examine_open_directory(handle, directory) == found_entry::private_directory &&
        cache_record_matches(directory, content_hash, main_dll)) {
        // The handle stays open from here on; the failure path below closes it.
        keep_as_mark(handle);
        return true;
    }
    CloseHandle(handle);
    return false;
}

void make_cache_parent_directories(const wchar_t* cache_directory) {
    wchar_t path[path_buffer_capacity];
    copy_string_bounded(path, cache_directory, path_buffer_capacity);
    wchar_t* const last = wcsrchr(path, L'\\');
    if (last == nullptr) return;
    *last = L'\0';
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) return;
    // From the top down: each level after the first that exists. A "\" at
    // the very start or behind a drive names no directory to make.
    for (wchar_t* separator = wcschr(path + 1, L'\\'); separator != nullptr; separator = wcschr(separator + 1, L'\\')) {
        // The search starts at path + 1, so separator[-1] is inside the buffer.
        if (separator[-1] == L':' || separator[-1] == L'\\') continue;
        *separator = L'\0';
        // The result is ignored because a level that already exists fails here and the deeper ones
        // must still be made.
        CreateDirectoryW(path, nullptr);
        *separator = L'\\';
    }
    // The last level has no separator behind it: for C:\a\b the loop makes only C:\a, and this
    // call C:\a\b.
    CreateDirectoryW(path, nullptr);
}
