#include "payload/cache_record.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "paths/bounded_string.h"

// Above this many files per thread the check runs on several threads:
// under Wine one look-up of a file's attributes costs 10 to 15 us, which
// for 10,000 files would be most of a start (measured: 13.6 us per file on
// one thread, 4.2 on four, 3.0 on eight, on 15 busy cores).
static constexpr uint32_t files_per_thread = 1024;
static constexpr uint32_t max_threads = 8;

// The record as it is built or read: one heap block.
struct record_buffer {
    unsigned char* bytes;
    size_t used;
    size_t capacity;
};

static bool reserve(record_buffer* record, size_t more) {
    if (record->capacity - record->used >= more) return true;
    size_t capacity = record->capacity == 0 ? 65536 : record->capacity;
    while (capacity - record->used < more) capacity *= 2;
    unsigned char* const bytes = static_cast<unsigned char*>(realloc(record->bytes, capacity));
    if (bytes == nullptr) return false;
    record->bytes = bytes;
    record->capacity = capacity;
    return true;
}

static void store_le(unsigned char* bytes, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

static uint64_t load_le(const unsigned char* bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i > 0; --i) value = (value << 8) | bytes[i - 1];
    return value;
}

// Appends one file's entry with its size and time left zero; the
// attribute pass below fills them in.
static bool append_entry(record_buffer* record, const wchar_t* name, size_t units) {
    if (units == 0 || units > max_entry_name_units) return false;
    if (!reserve(record, cache_record_entry_fixed_size + units * entry_name_unit_size)) return false;
    unsigned char* const entry = record->bytes + record->used;
    memset(entry, 0, cache_record_entry_fixed_size);
    store_le(entry, units, 2);
    unsigned char* const name_bytes = entry + cache_record_entry_fixed_size;
    for (size_t i = 0; i < units; ++i) store_le(name_bytes + i * entry_name_unit_size, name[i], entry_name_unit_size);
    record->used += cache_record_entry_fixed_size + units * entry_name_unit_size;
    return true;
}

// Walks the tree below path (whose first root_length units are the
// directory itself), appending every file. path is one buffer extended
// and cut back per level.
static bool list_files(record_buffer* record, uint32_t* count, wchar_t* path, size_t root_length) {
    const size_t length = wcslen(path);
    if (length + 3 > path_buffer_capacity) return false;
    wcscpy(path + length, L"\\*");
    WIN32_FIND_DATAW found;
    const HANDLE search =
        FindFirstFileExW(path, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    path[length] = L'\0';
    if (search == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    do {
        const wchar_t* const name = found.cFileName;
        if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) continue;
        const size_t name_length = wcslen(name);
        if (length + 1 + name_length >= path_buffer_capacity) {
            ok = false;
            break;
        }
        path[length] = L'\\';
        wcscpy(path + length + 1, name);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            ok = list_files(record, count, path, root_length);
        } else {
            ok = append_entry(record, path + root_length + 1, length + name_length - root_length);
            ++*count;
        }
        path[length] = L'\0';
    } while (ok && FindNextFileW(search, &found));
    FindClose(search);
    return ok;
}

// One share of the attribute pass: the entries whose index leaves this
// remainder when divided by the stride.
struct attribute_pass {
    const wchar_t* directory;
    unsigned char* entries;
    size_t entries_size;
    uint32_t count;
    uint32_t stride;
    uint32_t first;
    bool store;                // fill the record in rather than compare with it
    volatile LONG* mismatch;   // shared: set by the first share that finds one
};

static bool entry_as_recorded(const attribute_pass& pass, unsigned char* entry, wchar_t* path, size_t directory_length) {
    const size_t units = static_cast<size_t>(load_le(entry, 2));
    if (directory_length + 1 + units >= path_buffer_capacity) return false;
    path[directory_length] = L'\\';
    const unsigned char* const name = entry + cache_record_entry_fixed_size;
    for (size_t i = 0; i < units; ++i) {
        path[directory_length + 1 + i] = static_cast<wchar_t>(load_le(name + i * entry_name_unit_size, 2));
    }
    path[directory_length + 1 + units] = L'\0';
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return false;
    // Windows marks a link itself; Wine shows its target, whose time is
    // not the recorded one.
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return false;
    const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    const uint64_t time =
        (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    if (pass.store) {
        store_le(entry + 2, size, 8);
        store_le(entry + 10, time, 8);
        return true;
    }
    return load_le(entry + 2, 8) == size && load_le(entry + 10, 8) == time;
}

static DWORD WINAPI run_attribute_pass(void* parameter) {
    const attribute_pass& pass = *static_cast<const attribute_pass*>(parameter);
    wchar_t path[path_buffer_capacity];
    const size_t directory_length = wcslen(pass.directory);
    if (directory_length >= path_buffer_capacity) {
        InterlockedExchange(pass.mismatch, 1);
        return 0;
    }
    wcscpy(path, pass.directory);
    size_t offset = 0;
    for (uint32_t index = 0; index < pass.count; ++index) {
        // The caller checked that every entry lies inside the buffer.
        unsigned char* const entry = pass.entries + offset;
        offset += cache_record_entry_fixed_size + static_cast<size_t>(load_le(entry, 2)) * entry_name_unit_size;
        if (index % pass.stride != pass.first) continue;
        if (*pass.mismatch != 0) return 0;
        if (!entry_as_recorded(pass, entry, path, directory_length)) {
            InterlockedExchange(pass.mismatch, 1);
            return 0;
        }
    }
    return 0;
}

// Runs the pass over all entries, on as many threads as their number calls
// for (the calling one included). True when every entry was as recorded
// (or, when storing, could be looked up).
static bool attribute_pass_over(const wchar_t* directory, unsigned char* entries, size_t entries_size,
                                uint32_t count, bool store) {
    uint32_t threads = count / files_per_thread + 1;
    if (threads > max_threads) threads = max_threads;
    volatile LONG mismatch = 0;
    attribute_pass passes[max_threads];
    HANDLE handles[max_threads];
    uint32_t started = 0;
    for (uint32_t i = 0; i < threads; ++i) {
        passes[i] = attribute_pass{directory, entries, entries_size, count, threads, i, store, &mismatch};
    }
    for (uint32_t i = 1; i < threads; ++i) {
        handles[started] = CreateThread(nullptr, 0, run_attribute_pass, &passes[i], 0, nullptr);
        // A share that gets no thread of its own runs on this one.
        if (handles[started] == nullptr) run_attribute_pass(&passes[i]);
        else ++started;
    }
    run_attribute_pass(&passes[0]);
    if (started > 0) WaitForMultipleObjects(started, handles, TRUE, INFINITE);
    for (uint32_t i = 0; i < started; ++i) CloseHandle(handles[i]);
    return mismatch == 0;
}

// Every entry lies inside the buffer, with a name of a sound length.
static bool entries_in_bounds(const unsigned char* entries, size_t size, uint32_t count) {
    size_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (size - offset < cache_record_entry_fixed_size) return false;
        const size_t units = static_cast<size_t>(load_le(entries + offset, 2));
        if (units == 0 || units > max_entry_name_units) return false;
        offset += cache_record_entry_fixed_size;
        if ((size - offset) / entry_name_unit_size < units) return false;
        offset += units * entry_name_unit_size;
    }
    return offset == size;
}

static bool record_path(wchar_t* path, const wchar_t* directory) {
    if (wcslen(directory) + 1 + wcslen(cache_record_name) >= path_buffer_capacity) return false;
    wcscpy(path, directory);
    wcscat(path, L"\\");
    wcscat(path, cache_record_name);
    return true;
}

static bool write_whole_file(const wchar_t* path, const unsigned char* bytes, size_t size) {
    // CREATE_NEW: the fill is new, so a record already there is not ours.
    const HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = size <= 0xFFFFFFFFu && WriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr) &&
                    written == size;
    return CloseHandle(file) && ok;
}

bool write_cache_record(const wchar_t* directory, const unsigned char* content_hash) {
    record_buffer record{nullptr, 0, 0};
    static wchar_t walk_path[path_buffer_capacity];
    const size_t root_length = wcslen(directory);
    bool ok = root_length < path_buffer_capacity && reserve(&record, cache_record_header_size);
    uint32_t count = 0;
    if (ok) {
        record.used = cache_record_header_size;
        wcscpy(walk_path, directory);
        ok = list_files(&record, &count, walk_path, root_length);
    }
    if (ok) {
        memcpy(record.bytes, cache_record_magic, sizeof cache_record_magic);
        memcpy(record.bytes + sizeof cache_record_magic, content_hash, content_hash_size);
        store_le(record.bytes + sizeof cache_record_magic + content_hash_size, count, 4);
        ok = attribute_pass_over(directory, record.bytes + cache_record_header_size,
                                 record.used - cache_record_header_size, count, true);
    }
    wchar_t path[path_buffer_capacity];
    ok = ok && record_path(path, directory) && write_whole_file(path, record.bytes, record.used);
    free(record.bytes);
    return ok;
}

// The record's whole content in one heap block, or null.
static unsigned char* read_record(const wchar_t* directory, size_t* size) {
    wchar_t path[path_buffer_capacity];
    if (!record_path(path, directory)) return nullptr;
    const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    LARGE_INTEGER length;
    unsigned char* bytes = nullptr;
    if (GetFileSizeEx(file, &length) && length.QuadPart >= static_cast<LONGLONG>(cache_record_header_size) &&
        length.QuadPart <= 0x7FFFFFFF) {
        bytes = static_cast<unsigned char*>(malloc(static_cast<size_t>(length.QuadPart)));
        DWORD got = 0;
        if (bytes != nullptr &&
            (!ReadFile(file, bytes, static_cast<DWORD>(length.QuadPart), &got, nullptr) || got != length.QuadPart)) {
            free(bytes);
            bytes = nullptr;
        }
        *size = static_cast<size_t>(length.QuadPart);
    }
    CloseHandle(file);
    return bytes;
}

bool cache_record_matches(const wchar_t* directory, const unsigned char* content_hash) {
    size_t size = 0;
    unsigned char* const bytes = read_record(directory, &size);
    if (bytes == nullptr) return false;
    const uint32_t count = static_cast<uint32_t>(load_le(bytes + sizeof cache_record_magic + content_hash_size, 4));
    unsigned char* const entries = bytes + cache_record_header_size;
    const size_t entries_size = size - cache_record_header_size;
    const bool matches = memcmp(bytes, cache_record_magic, sizeof cache_record_magic) == 0 &&
                         memcmp(bytes + sizeof cache_record_magic, content_hash, content_hash_size) == 0 &&
                         entries_in_bounds(entries, entries_size, count) &&
                         attribute_pass_over(directory, entries, entries_size, count, false);
    free(bytes);
    return matches;
}
