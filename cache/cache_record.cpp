#include "cache/cache_record.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "paths/bounded_string.h"
#include "paths/nt_api.h"
#include "payload/entry_name_rules.h"
#include "payload/little_endian.h"

// Names are stored unit by unit as they are in memory: UTF-16LE on every
// target of this program.
static_assert(sizeof(wchar_t) == entry_name_unit_size, "a name unit is one wchar_t");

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

static constexpr uint64_t fnv_offset_basis = 0xCBF29CE484222325u;
static constexpr uint64_t fnv_prime = 0x100000001B3u;

static uint64_t fnv1a(const unsigned char* bytes, size_t size) {
    uint64_t hash = fnv_offset_basis;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * fnv_prime;
    return hash;
}

// The record's checksum: FNV-1a over little-endian 64-bit words, then the
// bytes left over. A word a step takes an eighth of the bytewise time, which
// every later start pays over the whole record: 0.9 ms for the 700 KB record
// of 10,000 files under Wine, measured.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a word of the record is read as it lies in memory");
static uint64_t record_checksum(const unsigned char* bytes, size_t size) {
    uint64_t hash = fnv_offset_basis;
    size_t i = 0;
    for (; size - i >= 8; i += 8) {
        uint64_t word;
        memcpy(&word, bytes + i, sizeof word);
        hash = (hash ^ word) * fnv_prime;
    }
    for (; i < size; ++i) hash = (hash ^ bytes[i]) * fnv_prime;
    return hash;
}

static size_t entry_name_length(const unsigned char* entry) {
    return static_cast<size_t>(read_little_endian(entry + record_entry_name_length_offset, 2));
}

static size_t entry_size(const unsigned char* entry) {
    return record_entry_fixed_size + entry_name_length(entry) * entry_name_unit_size;
}

// Where the entries start: behind the main DLL's name (its length read
// from a header known to be there).
static size_t entries_offset(const unsigned char* record) {
    return cache_record_header_size +
           static_cast<size_t>(read_little_endian(record + cache_record_main_dll_length_offset, 2)) *
               entry_name_unit_size;
}

// Whether the units of a name, as the record stores them, make a name the
// block itself could hold: relative, no "." or "..", no stream, no device.
// What a record names is joined to the cache directory as it stands.
static bool sound_name(const unsigned char* units, size_t length) {
    return check_entry_name_units(reinterpret_cast<const char16_t*>(units), length).fault == entry_name_fault::none;
}

// The record's file entry of this name, by a walk over the entries.
static bool names_a_file(const unsigned char* record, size_t size, const wchar_t* name, size_t length) {
    for (size_t offset = entries_offset(record); offset < size; offset += entry_size(record + offset)) {
        const unsigned char* const entry = record + offset;
        if (read_little_endian(entry + record_entry_kind_offset, 2) == record_entry_file &&
            entry_name_length(entry) == length &&
            memcmp(entry + record_entry_name_offset, name, length * entry_name_unit_size) == 0) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- listing

// What the listing of a directory gives for each entry in it. One call of
// NtQueryDirectoryFile (here through GetFileInformationByHandleEx, which is
// that call) returns the size, the times, the attributes and the file ID of
// a whole batch of entries: no look-up per file. Under Wine each look-up of
// one file by its path costs 10 to 15 us (a path resolved component by
// component); the listing reads the directory once.
struct listed_entry {
    const wchar_t* name;
    size_t name_length;
    uint32_t attributes;
    uint64_t size;
    uint64_t write_time;
    uint64_t change_time;
    uint64_t file_id;
};

using listing_visitor = bool (*)(void* context, const listed_entry& entry);

// Room for a batch of entries: a hundred or so at a time. One for a start's
// own thread, one for the check beside the application.
static constexpr DWORD listing_buffer_size = 65536;
struct listing_buffer {
    alignas(8) unsigned char bytes[listing_buffer_size];
};
static listing_buffer start_listing;
static listing_buffer background_listing;

// Calls visit for every entry of the directory at path except "." and "..".
// False when the directory cannot be opened or listed, or visit says so.
static bool list_directory(const wchar_t* path, listing_visitor visit, void* context, listing_buffer& listing) {
    // FILE_FLAG_OPEN_REPARSE_POINT: a link in the directory's place is
    // opened as itself, not followed (on Windows; the callers never list a
    // name that their own listing showed as a link).
    const HANDLE directory =
        CreateFileW(path, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return false;
    unsigned char* const buffer = listing.bytes;
    bool ok = true;
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    while (ok) {
        if (!GetFileInformationByHandleEx(directory, kind, buffer, listing_buffer_size)) {
            ok = GetLastError() == ERROR_NO_MORE_FILES;
            break;
        }
        kind = FileIdBothDirectoryInfo;
        size_t offset = 0;
        for (;;) {
            const auto* const info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
            const size_t length = info->FileNameLength / sizeof(wchar_t);
            const bool dots = (length == 1 && info->FileName[0] == L'.') ||
                              (length == 2 && info->FileName[0] == L'.' && info->FileName[1] == L'.');
            if (!dots) {
                const listed_entry entry{info->FileName,
                                         length,
                                         info->FileAttributes,
                                         static_cast<uint64_t>(info->EndOfFile.QuadPart),
                                         static_cast<uint64_t>(info->LastWriteTime.QuadPart),
                                         static_cast<uint64_t>(info->ChangeTime.QuadPart),
                                         static_cast<uint64_t>(info->FileId.QuadPart)};
                if (!visit(context, entry)) {
                    ok = false;
                    break;
                }
            }
            if (info->NextEntryOffset == 0) break;
            offset += info->NextEntryOffset;
        }
    }
    CloseHandle(directory);
    return ok;
}

// The path of a directory below the cache directory (root): root, "\" and
// the name the entry records.
static bool tree_path(wchar_t* path, const wchar_t* root, size_t root_length, const unsigned char* entry) {
    const size_t length = entry_name_length(entry);
    if (root_length + 1 + length >= path_buffer_capacity) return false;
    wmemcpy(path, root, root_length);
    path[root_length] = L'\\';
    memcpy(path + root_length + 1, entry + record_entry_name_offset, length * entry_name_unit_size);
    path[root_length + 1 + length] = L'\0';
    return true;
}

// Whether a listed entry is the record itself, in the cache directory.
static bool is_the_record(const unsigned char* parent, const listed_entry& entry) {
    constexpr size_t length = sizeof cache_record_name / sizeof(wchar_t) - 1;
    return parent == nullptr && entry.name_length == length &&
           wmemcmp(entry.name, cache_record_name, length) == 0;
}

// ---------------------------------------------------------------- writing

struct fill_walk {
    record_buffer record;
    const unsigned char* parent;    // the directory's entry, null for the cache directory
    size_t parent_offset;
    uint64_t files;
    uint64_t directories;
};

static bool append_listed(void* context, const listed_entry& found) {
    fill_walk& walk = *static_cast<fill_walk*>(context);
    // A fill holds no link: what it holds is the run's own.
    if ((found.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    if (is_the_record(walk.parent, found)) return false;
    const size_t parent_length = walk.parent == nullptr ? 0 : entry_name_length(walk.parent);
    const size_t length = parent_length == 0 ? found.name_length : parent_length + 1 + found.name_length;
    if (found.name_length == 0 || length > max_entry_name_units) return false;
    if (!reserve(&walk.record, record_entry_fixed_size + length * entry_name_unit_size)) return false;
    // The buffer may have moved.
    if (walk.parent != nullptr) walk.parent = walk.record.bytes + walk.parent_offset;
    unsigned char* const entry = walk.record.bytes + walk.record.used;
    const bool is_directory = (found.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    store_le(entry + record_entry_kind_offset, is_directory ? record_entry_directory : record_entry_file, 2);
    store_le(entry + record_entry_name_length_offset, length, 2);
    store_le(entry + record_entry_size_offset, is_directory ? 0 : found.size, 8);
    store_le(entry + record_entry_write_time_offset, found.write_time, 8);
    store_le(entry + record_entry_change_time_offset, found.change_time, 8);
    store_le(entry + record_entry_file_id_offset, found.file_id, 8);
    unsigned char* name = entry + record_entry_name_offset;
    if (parent_length != 0) {
        memcpy(name, walk.parent + record_entry_name_offset, parent_length * entry_name_unit_size);
        name += parent_length * entry_name_unit_size;
        store_le(name, L'\\', entry_name_unit_size);
        name += entry_name_unit_size;
    }
    memcpy(name, found.name, found.name_length * entry_name_unit_size);
    walk.record.used += record_entry_fixed_size + length * entry_name_unit_size;
    if (is_directory) {
        ++walk.directories;
    } else {
        ++walk.files;
    }
    return true;
}

static bool record_path(wchar_t* path, const wchar_t* directory) {
    if (wcslen(directory) + 1 + wcslen(cache_record_name) >= path_buffer_capacity) return false;
    wcscpy(path, directory);
    wcscat(path, L"\\");
    wcscat(path, cache_record_name);
    return true;
}

// WriteFile may write less than it was given and succeed: the rest is
// written again. A success that writes nothing counts as a failure.
static bool write_all(HANDLE file, const unsigned char* bytes, size_t size) {
    constexpr size_t largest_write = 1u << 30;
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(size < largest_write ? size : largest_write);
        DWORD written = 0;
        if (!WriteFile(file, bytes, chunk, &written, nullptr) || written == 0) return false;
        bytes += written;
        size -= written;
    }
    return true;
}

static bool write_new_file(const wchar_t* path, const unsigned char* bytes, size_t size) {
    // CREATE_NEW: the fill is new, so a record already there is not ours.
    const HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool ok = write_all(file, bytes, size);
    return CloseHandle(file) && ok;
}

bool write_cache_record(const wchar_t* directory, const unsigned char* content_hash, uint64_t file_count,
                        const wchar_t* main_dll) {
    static wchar_t path[path_buffer_capacity];
    const size_t root_length = wcslen(directory);
    const size_t main_dll_length = wcslen(main_dll);
    if (root_length >= path_buffer_capacity || main_dll_length == 0 || main_dll_length > max_entry_name_units) {
        return false;
    }
    const size_t first_entry = cache_record_header_size + main_dll_length * entry_name_unit_size;
    fill_walk walk{{nullptr, 0, 0}, nullptr, 0, 0, 0};
    bool ok = reserve(&walk.record, first_entry);
    walk.record.used = first_entry;
    // The cache directory, then each directory in the order the record
    // lists them: every directory's entries follow its own.
    ok = ok && list_directory(directory, append_listed, &walk, start_listing);
    for (size_t offset = first_entry; ok && offset < walk.record.used;) {
        const unsigned char* const entry = walk.record.bytes + offset;
        const size_t size = entry_size(entry);
        if (read_little_endian(entry + record_entry_kind_offset, 2) == record_entry_directory) {
            ok = tree_path(path, directory, root_length, entry);
            walk.parent = entry;
            walk.parent_offset = offset;
            ok = ok && list_directory(path, append_listed, &walk, start_listing);
        }
        offset += size;
    }
    ok = ok && walk.files == file_count && walk.files <= UINT32_MAX && walk.directories <= UINT32_MAX;
    if (ok) {
        unsigned char* const header = walk.record.bytes;
        memcpy(header + cache_record_magic_offset, cache_record_magic, sizeof cache_record_magic);
        store_le(header + cache_record_version_offset, cache_record_version, 4);
        memcpy(header + cache_record_hash_offset, content_hash, content_hash_size);
        store_le(header + cache_record_file_count_offset, walk.files, 4);
        store_le(header + cache_record_directory_count_offset, walk.directories, 4);
        store_le(header + cache_record_main_dll_length_offset, main_dll_length, 2);
        memcpy(header + cache_record_main_dll_offset, main_dll, main_dll_length * entry_name_unit_size);
        ok = names_a_file(walk.record.bytes, walk.record.used, main_dll, main_dll_length);
    }
    if (ok) {
        unsigned char* const header = walk.record.bytes;
        store_le(header + cache_record_checksum_offset,
                 record_checksum(header + cache_record_checksummed_offset, walk.record.used - cache_record_checksummed_offset), 8);
        ok = record_path(path, directory) && write_new_file(path, walk.record.bytes, walk.record.used);
    }
    free(walk.record.bytes);
    return ok;
}

// --------------------------------------------------------------- checking

// The record's entries by name: open addressing over the entries' offsets
// (0: a free slot), a power of two of slots, at least twice the entries.
struct entry_table {
    const unsigned char* record;
    uint32_t* slots;
    size_t mask;
};

static uint64_t name_hash(const unsigned char* units, size_t bytes) { return fnv1a(units, bytes); }

static bool build_table(entry_table* table, const unsigned char* record, size_t size, uint64_t entries) {
    size_t slots = 16;
    while (slots < 2 * entries) slots *= 2;
    table->record = record;
    table->mask = slots - 1;
    table->slots = static_cast<uint32_t*>(calloc(slots, sizeof(uint32_t)));
    if (table->slots == nullptr || size > UINT32_MAX) return false;
    for (size_t offset = entries_offset(record); offset < size; offset += entry_size(record + offset)) {
        const unsigned char* const entry = record + offset;
        size_t slot = name_hash(entry + record_entry_name_offset, entry_name_length(entry) * entry_name_unit_size) &
                      table->mask;
        while (table->slots[slot] != 0) slot = (slot + 1) & table->mask;
        table->slots[slot] = static_cast<uint32_t>(offset);
    }
    return true;
}

static const unsigned char* find_entry(const entry_table& table, const wchar_t* name, size_t length) {
    const size_t bytes = length * entry_name_unit_size;
    for (size_t slot = name_hash(reinterpret_cast<const unsigned char*>(name), bytes) & table.mask;
         table.slots[slot] != 0; slot = (slot + 1) & table.mask) {
        const unsigned char* const entry = table.record + table.slots[slot];
        if (entry_name_length(entry) == length && memcmp(entry + record_entry_name_offset, name, bytes) == 0) {
            return entry;
        }
    }
    return nullptr;
}

struct check_walk {
    entry_table table;
    const unsigned char* parent;    // the directory's entry, null for the cache directory
    wchar_t name[max_entry_name_units + 1];
    uint64_t files;
    uint64_t directories;
    // Whether a directory's times count: only where they stand for what is
    // below it, unlisted (tree_matches_by_directories). A tree listed whole
    // needs them not, and so an application that made and removed a file of
    // its own in its directory does not make a small tree unpack again.
    bool directory_times;
};

// The main DLL the record names is one of its files: a record can name
// nothing for a later start to load that the check does not look at.
static bool main_dll_is_a_file(const entry_table& table, const unsigned char* record) {
    const size_t length = static_cast<size_t>(read_little_endian(record + cache_record_main_dll_length_offset, 2));
    wchar_t name[max_entry_name_units];
    memcpy(name, record + cache_record_main_dll_offset, length * entry_name_unit_size);
    const unsigned char* const entry = find_entry(table, name, length);
    return entry != nullptr && read_little_endian(entry + record_entry_kind_offset, 2) == record_entry_file;
}

static bool same_times(const unsigned char* entry, uint64_t write_time, uint64_t change_time) {
    return read_little_endian(entry + record_entry_write_time_offset, 8) == write_time &&
           read_little_endian(entry + record_entry_change_time_offset, 8) == change_time;
}

static bool matches_listed(void* context, const listed_entry& found) {
    check_walk& walk = *static_cast<check_walk*>(context);
    // Windows marks every link (symbolic link, junction, mount point) so.
    // Under Wine a link lists as what it points to, which has another ID.
    if ((found.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    if (is_the_record(walk.parent, found)) return true;
    const size_t parent_length = walk.parent == nullptr ? 0 : entry_name_length(walk.parent);
    const size_t length = parent_length == 0 ? found.name_length : parent_length + 1 + found.name_length;
    if (found.name_length == 0 || length > max_entry_name_units) return false;
    if (parent_length != 0) {
        memcpy(walk.name, walk.parent + record_entry_name_offset, parent_length * entry_name_unit_size);
        walk.name[parent_length] = L'\\';
        wmemcpy(walk.name + parent_length + 1, found.name, found.name_length);
    } else {
        wmemcpy(walk.name, found.name, found.name_length);
    }
    // Anything the record does not list is more than the fill wrote.
    const unsigned char* const entry = find_entry(walk.table, walk.name, length);
    if (entry == nullptr) return false;
    if (read_little_endian(entry + record_entry_file_id_offset, 8) != found.file_id) return false;
    const bool is_directory = (found.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (read_little_endian(entry + record_entry_kind_offset, 2) != (is_directory ? record_entry_directory : record_entry_file)) {
        return false;
    }
    // A directory's times move with every name added, removed or replaced
    // in it (see directory_matches_by_times); a file's change time moves
    // with every write and every change of the other times: a file rewritten
    // and given its old last-write time back has a new one.
    if (is_directory) {
        ++walk.directories;
        return !walk.directory_times || same_times(entry, found.write_time, found.change_time);
    }
    ++walk.files;
    return read_little_endian(entry + record_entry_size_offset, 8) == found.size &&
           same_times(entry, found.write_time, found.change_time);
}

// The main DLL's name and every entry lie inside the buffer, each entry of
// a known kind, and there are as many entries of each kind as the header
// says. The names a start makes paths of, the main DLL's and the
// directories', are sound; a file's name is only ever compared with the
// names a listing finds, which a name no block can hold never equals, so
// the rules are not run over every file (1.7 ms for 10,000 names under
// Wine, measured). *top_level is the number of entries directly in the
// cache directory.
static bool entries_in_bounds(const unsigned char* record, size_t size, uint64_t files, uint64_t directories,
                              uint64_t* top_level) {
    const size_t main_dll_length = static_cast<size_t>(read_little_endian(record + cache_record_main_dll_length_offset, 2));
    if ((size - cache_record_header_size) / entry_name_unit_size < main_dll_length ||
        !sound_name(record + cache_record_main_dll_offset, main_dll_length)) {
        return false;
    }
    size_t offset = entries_offset(record);
    uint64_t files_seen = 0;
    uint64_t directories_seen = 0;
    *top_level = 0;
    while (offset < size) {
        if (size - offset < record_entry_fixed_size) return false;
        const unsigned char* const entry = record + offset;
        const size_t units = entry_name_length(entry);
        if (units == 0 || units > max_entry_name_units) return false;
        if ((size - offset - record_entry_fixed_size) / entry_name_unit_size < units) return false;
        const wchar_t* const name = reinterpret_cast<const wchar_t*>(entry + record_entry_name_offset);
        if (wmemchr(name, L'\\', units) == nullptr) ++*top_level;
        const uint64_t kind = read_little_endian(entry + record_entry_kind_offset, 2);
        if (kind == record_entry_directory && !sound_name(entry + record_entry_name_offset, units)) return false;
        if (kind == record_entry_file) {
            ++files_seen;
        } else if (kind == record_entry_directory) {
            ++directories_seen;
        } else {
            return false;
        }
        offset += entry_size(entry);
    }
    return files_seen == files && directories_seen == directories;
}

// The record's whole content in one heap block, or null; *file_id is the
// record file's own ID.
static unsigned char* read_record(const wchar_t* directory, size_t* size, uint64_t* file_id) {
    wchar_t path[path_buffer_capacity];
    if (!record_path(path, directory)) return nullptr;
    const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    LARGE_INTEGER length;
    // The file's ID alone: GetFileInformationByHandle also asks for the
    // volume's serial number, under Wine a round trip to its mount manager
    // (another process): 1 ms of every later start, measured.
    io_status_record status{};
    file_internal_record internal{};
    unsigned char* bytes = nullptr;
    if (!nt_failed(NtQueryInformationFile(file, &status, &internal, sizeof internal, file_internal_information_class)) &&
        GetFileSizeEx(file, &length) &&
        length.QuadPart >= static_cast<LONGLONG>(cache_record_header_size) && length.QuadPart <= 0x7FFFFFFF) {
        bytes = static_cast<unsigned char*>(malloc(static_cast<size_t>(length.QuadPart)));
        DWORD got = 0;
        if (bytes != nullptr &&
            (!ReadFile(file, bytes, static_cast<DWORD>(length.QuadPart), &got, nullptr) || got != length.QuadPart)) {
            free(bytes);
            bytes = nullptr;
        }
        *size = static_cast<size_t>(length.QuadPart);
        *file_id = static_cast<uint64_t>(internal.index_number.QuadPart);
    }
    CloseHandle(file);
    return bytes;
}

static bool header_matches(const unsigned char* record, size_t size, const unsigned char* content_hash) {
    return memcmp(record + cache_record_magic_offset, cache_record_magic, sizeof cache_record_magic) == 0 &&
           read_little_endian(record + cache_record_version_offset, 4) == cache_record_version &&
           read_little_endian(record + cache_record_checksum_offset, 8) ==
               record_checksum(record + cache_record_checksummed_offset, size - cache_record_checksummed_offset) &&
           memcmp(record + cache_record_hash_offset, content_hash, content_hash_size) == 0;
}

// A record read and found sound, with what checking the tree against it
// needs. The one a large tree's start accepted stays for the check beside
// the application.
struct accepted_record {
    unsigned char* bytes;
    size_t size;
    uint64_t file_id;
    uint64_t files;
    uint64_t directories;
    uint64_t top_level;
    entry_table table;
    wchar_t directory[path_buffer_capacity];
};

static void free_record(accepted_record* record) {
    free(record->table.slots);
    free(record->bytes);
    record->table.slots = nullptr;
    record->bytes = nullptr;
}

// A walk over the tree from the cache directory, nothing counted yet;
// directory_times: whether directories are held to their recorded times.
static void start_walk(check_walk& walk, const accepted_record& record, bool directory_times) {
    walk.table = record.table;
    walk.parent = nullptr;
    walk.files = 0;
    walk.directories = 0;
    walk.directory_times = directory_times;
}

// Every file and directory of the tree against the record, each directory
// listed once: exactly the recorded entries, each as recorded.
static bool whole_tree_matches(const accepted_record& record, check_walk& walk, listing_buffer& listing,
                               wchar_t path[path_buffer_capacity]) {
    start_walk(walk, record, false);
    const size_t root_length = wcslen(record.directory);
    bool ok = list_directory(record.directory, matches_listed, &walk, listing);
    // Each directory the record lists, once: one found in a listing but not
    // recorded has failed there already.
    for (size_t offset = entries_offset(record.bytes); ok && offset < record.size;
         offset += entry_size(record.bytes + offset)) {
        const unsigned char* const entry = record.bytes + offset;
        if (read_little_endian(entry + record_entry_kind_offset, 2) != record_entry_directory) continue;
        walk.parent = entry;
        ok = tree_path(path, record.directory, root_length, entry) && list_directory(path, matches_listed, &walk, listing);
    }
    // Every name found was recorded, each once: as many found as recorded
    // means none is missing.
    return ok && walk.files == record.files && walk.directories == record.directories;
}

// The path of a directory below the cache directory in the NT form that
// NtQueryFullAttributesFile takes ("\??\C:\...", "\??\UNC\server\share\...").
static bool nt_tree_path(wchar_t* path, const wchar_t* root, size_t root_length, const unsigned char* entry) {
    static constexpr wchar_t prefix[] = L"\\??\\";
    static constexpr wchar_t unc_prefix[] = L"\\??\\UNC";
    const wchar_t* rest = root;
    const wchar_t* head = prefix;
    if (wcsncmp(root, L"\\\\?\\", 4) == 0) {
        rest = root + 4;
    } else if (root[0] == L'\\' && root[1] == L'\\') {
        rest = root + 1;
        head = unc_prefix;
    }
    const size_t head_length = wcslen(head);
    const size_t rest_length = root_length - static_cast<size_t>(rest - root);
    const size_t name_length = entry_name_length(entry);
    if (head_length + rest_length + 1 + name_length >= path_buffer_capacity) return false;
    wmemcpy(path, head, head_length);
    wmemcpy(path + head_length, rest, rest_length);
    path[head_length + rest_length] = L'\\';
    memcpy(path + head_length + rest_length + 1, entry + record_entry_name_offset, name_length * entry_name_unit_size);
    path[head_length + rest_length + 1 + name_length] = L'\0';
    return true;
}

// A directory below the first level, by its attributes and times alone.
// The rule this rests on: adding, removing, renaming or replacing an entry
// changes the last-write and change times of the directory it is in. NTFS
// updates both on every change of a directory's names; under Wine they are
// the Linux directory's mtime and ctime, which every link, unlink and
// rename in it sets. Measured under Wine 8 by the large-tree table of
// tests/windows/bootstrap/cached_run_test.cpp: a file deleted, added,
// renamed in from outside, replaced by a hard link or by a symbolic link
// made from the Linux side, and a directory renamed away and back, each
// changes its directory's times (the last only its parent's, one level up).
// What it does not see: a file written in place, whose directory keeps its
// times (the check beside the application sees its change time), and a
// change within the clock's tick of the fill's own last change of that
// directory (Linux stamps times from a clock of 1 to 4 ms). The ID is not
// looked at: it costs an open handle (0.3 to 1 ms a directory under Wine 8,
// against 11 to 12 us for a look-up by path, measured), and a directory
// put in another's place changes its parent's times, checked one level up.
static bool directory_matches_by_times(const wchar_t* nt_path, const unsigned char* entry) {
    const size_t length = wcslen(nt_path);
    const counted_name name{static_cast<USHORT>(length * sizeof(wchar_t)), static_cast<USHORT>(length * sizeof(wchar_t)),
                            nt_path};
    // Case-insensitive, as every Win32 look-up is.
    const object_attributes attributes{sizeof attributes, nullptr, &name, object_case_insensitive, nullptr, nullptr};
    network_open_record found;
    if (length * sizeof(wchar_t) > 0xFFFF || nt_failed(NtQueryFullAttributesFile(&attributes, &found))) return false;
    return (found.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (found.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
           same_times(entry, static_cast<uint64_t>(found.last_write_time.QuadPart),
                      static_cast<uint64_t>(found.change_time.QuadPart));
}

// The check before the run of a large tree: the cache directory's own
// entries in full, from its listing (each first-level directory's times
// come with it), and every directory below by its attributes and times.
static bool tree_matches_by_directories(const accepted_record& record, check_walk& walk, listing_buffer& listing,
                                        wchar_t path[path_buffer_capacity]) {
    start_walk(walk, record, true);
    if (!list_directory(record.directory, matches_listed, &walk, listing) ||
        walk.files + walk.directories != record.top_level) {
        return false;
    }
    const size_t root_length = wcslen(record.directory);
    for (size_t offset = entries_offset(record.bytes); offset < record.size; offset += entry_size(record.bytes + offset)) {
        const unsigned char* const entry = record.bytes + offset;
        if (read_little_endian(entry + record_entry_kind_offset, 2) != record_entry_directory) continue;
        const wchar_t* const name = reinterpret_cast<const wchar_t*>(entry + record_entry_name_offset);
        if (wmemchr(name, L'\\', entry_name_length(entry)) == nullptr) continue;
        if (!nt_tree_path(path, record.directory, root_length, entry) || !directory_matches_by_times(path, entry)) {
            return false;
        }
    }
    return true;
}

// The record a start accepted without checking every entry, for the check
// beside the application; none when bytes is null.
static accepted_record start_record;
static bool whole_check_pending;

bool cache_record_matches(const wchar_t* directory, const unsigned char* content_hash,
                          wchar_t main_dll[max_entry_name_units + 1]) {
    free_record(&start_record);
    whole_check_pending = false;
    accepted_record& record = start_record;
    static check_walk walk;
    static wchar_t path[path_buffer_capacity];
    if (wcslen(directory) >= path_buffer_capacity) return false;
    wcscpy(record.directory, directory);
    record.bytes = read_record(directory, &record.size, &record.file_id);
    if (record.bytes == nullptr) return false;
    record.files = read_little_endian(record.bytes + cache_record_file_count_offset, 4);
    record.directories = read_little_endian(record.bytes + cache_record_directory_count_offset, 4);
    bool ok = header_matches(record.bytes, record.size, content_hash) &&
              entries_in_bounds(record.bytes, record.size, record.files, record.directories, &record.top_level) &&
              build_table(&record.table, record.bytes, record.size, record.files + record.directories) &&
              main_dll_is_a_file(record.table, record.bytes);
    const bool whole_now = record.files <= whole_check_file_limit;
    if (ok) {
        ok = whole_now ? whole_tree_matches(record, walk, start_listing, path)
                       : tree_matches_by_directories(record, walk, start_listing, path);
    }
    if (ok && main_dll != nullptr) {
        const size_t length =
            static_cast<size_t>(read_little_endian(record.bytes + cache_record_main_dll_length_offset, 2));
        memcpy(main_dll, record.bytes + cache_record_main_dll_offset, length * entry_name_unit_size);
        main_dll[length] = L'\0';
    }
    whole_check_pending = ok && !whole_now;
    if (!whole_check_pending) free_record(&record);
    return ok;
}

bool cache_record_check_pending() { return whole_check_pending; }

// Removes the record the start accepted, if that very file is still there:
// a directory put in the cache's place since (moved aside by another start
// and filled again) keeps its own.
static void remove_accepted_record(const accepted_record& record, wchar_t path[path_buffer_capacity]) {
    if (!record_path(path, record.directory)) return;
    const HANDLE file = CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileInformationByHandle(file, &information) &&
        (static_cast<uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow) == record.file_id) {
        FILE_DISPOSITION_INFO disposition{TRUE};
        SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    }
    CloseHandle(file);
}

void finish_pending_cache_check() {
    if (!whole_check_pending) return;
    whole_check_pending = false;
    static check_walk walk;
    static wchar_t path[path_buffer_capacity];
    if (!whole_tree_matches(start_record, walk, background_listing, path)) remove_accepted_record(start_record, path);
    // The application runs on: what the check read (the record of a large
    // tree and its table, about 80 bytes a file) is not held for the rest of
    // its run.
    free_record(&start_record);
}
