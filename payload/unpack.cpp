#include "payload/unpack.h"

#include <atomic>
#include <stdint.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "errors/fatal.h"
#include "errors/messages.h"
#include "paths/bounded_string.h"
#include "paths/entry_removal.h"
#include "payload/file_writers.h"
#include "payload/little_endian.h"
#include "payload/name_record.h"
#include "payload/private_directory.h"
#include "payload/reader.h"

// Names are read unit by unit straight into wchar_t, which is UTF-16 here.
static_assert(sizeof(wchar_t) == entry_name_unit_size, "a name unit is one wchar_t");
static wchar_t entry_name[entry_name_capacity];
static size_t entry_name_length;
// The path of the file being unpacked: target directory, "\", name.
static wchar_t unpack_file_path[path_buffer_capacity];
static size_t target_directory_length;

// What this run created, relative to the target directory. The writers
// share the record of files, under its lock.
static name_record created_directories;
static name_record written_files;
static uint64_t written_file_count;
static SRWLOCK written_files_lock = SRWLOCK_INIT;
static const wchar_t* unpack_target_directory;

// Parent mode: the files go to the writers (see payload/file_writers.h)
// from the first entry on, and the writer threads start with the eighth
// file or once the files pass 4 MiB.
static bool writers_started;
static constexpr uint64_t writer_threads_from_file = 8;
static constexpr uint64_t writer_threads_from_bytes = 4 * 1024 * 1024;
static const std::atomic<bool>* stop_flag;

// The directory of the previous file, relative to the target directory
// (empty: the target directory itself). It and every directory above it
// exist and are this run's.
static wchar_t previous_directory[entry_name_capacity];
static size_t previous_directory_length;

// The entry loop is about to end the run: the writers first finish (or
// skip) what they were given, and a failure of theirs, which belongs to an
// earlier entry, is the one reported.
static void report_earlier_writer_failure() {
    if (!writers_started) return;
    const file_writer_failure& failure = settle_file_writers();
    switch (failure.kind) {
    case file_writer_failure_kind::open:
        fatal_open_error(failure.path);
    case file_writer_failure_kind::write:
        fatal_error_with_code(unpack_file_message, failure.error_code);
    case file_writer_failure_kind::none:
        return;
    }
}

[[noreturn]] static void stop_after_writers() {
    report_earlier_writer_failure();
    stop_immediately();
}

[[noreturn]] static void fatal_open_error_after_writers() {
    report_earlier_writer_failure();
    fatal_open_error(unpack_file_path);
}

[[noreturn]] static void fatal_bad_name() {
    report_earlier_writer_failure();
    fatal_error(bad_attached_data_message);
}

static void read_or_fail(void* destination, uint64_t count) {
    if (try_read_attached_data(destination, count)) return;
    report_earlier_writer_failure();
    fatal_decode_error();
}

static void read_entry_name_tail() {
    // The first unit is already in place; the rest follows one unit per read
    // until the terminating 0 unit has been stored.
    for (size_t i = 1;; ++i) {
        // No packer writes a longer name: only damage or a crafted block
        // holds one, which is the decode error, not a limit of the run.
        if (i >= entry_name_capacity) fatal_bad_name();
        read_or_fail(&entry_name[i], sizeof(wchar_t));
        if (entry_name[i] == L'\0') {
            entry_name_length = i;
            return;
        }
    }
}

// A name that could leave the target directory, name a device or a stream,
// or that Windows would create under another name ends the run before
// anything is created for it. "/" separates like "\"; from here on the
// name holds "\" only, so the walk below sees every level.
static void check_entry_name() {
    if (check_entry_name_units(entry_name, entry_name_length).fault != entry_name_fault::none) fatal_bad_name();
    for (size_t i = 0; i < entry_name_length; ++i) {
        if (entry_name[i] == L'/') entry_name[i] = L'\\';
    }
}

static void build_unpack_file_path(const wchar_t* target_directory) {
    // Target directory, "\", name and the NUL must fit.
    if (wcslen(target_directory) + 1 + entry_name_length >= path_buffer_capacity) stop_after_writers();
    copy_string_bounded(unpack_file_path, target_directory, path_buffer_capacity);
    append_string_bounded(unpack_file_path, L"\\", path_buffer_capacity);
    append_string_bounded(unpack_file_path, entry_name, path_buffer_capacity);
    target_directory_length = wcslen(target_directory);
}

// Creates the directory named by the first length units of the entry name.
// It must be new, or one this run made for an earlier entry; anything else
// of that name (a file, someone else's directory, a link) ends the run, with
// the file that needed it in the message. The file path buffer is cut at
// the level for the call and mended afterwards.
static void create_entry_directory(size_t length) {
    // A file of that name handed to a writer is there first, as it would be
    // with the files written one after the other.
    if (writers_started) settle_writer_of_name(entry_name, length);
    wchar_t* const cut = unpack_file_path + target_directory_length + 1 + length;
    *cut = L'\0';
    const bool created = CreateDirectoryW(unpack_file_path, nullptr) != FALSE;
    const DWORD error = created ? ERROR_SUCCESS : GetLastError();
    *cut = L'\\';
    if (created) {
        if (!record_name(&created_directories, entry_name, length)) fatal_error(out_of_memory_message);
        return;
    }
    if (error == ERROR_ALREADY_EXISTS && is_name_recorded(created_directories, entry_name, length)) return;
    fatal_open_error_after_writers();
}

// Makes every directory that the entry's name needs, from the top down, in
// one pass over the one path buffer (however deep the name). Levels shared
// with the previous file's directory are known to be there; the packer
// sorts the entries, so most files need no call at all.
static void create_entry_directories() {
    size_t directory_length = entry_name_length;
    while (directory_length > 0 && entry_name[directory_length - 1] != L'\\') --directory_length;
    if (directory_length == 0) {
        previous_directory_length = 0;
        return;
    }
    --directory_length;    // without its final "\"
    if (directory_length == previous_directory_length &&
        wmemcmp(entry_name, previous_directory, directory_length) == 0) {
        return;
    }

    // The longest run of whole levels the two directories share.
    size_t shared = 0;
    const size_t comparable = directory_length < previous_directory_length ? directory_length : previous_directory_length;
    for (size_t i = 0; i <= comparable; ++i) {
        const bool ends_here = (i == directory_length || entry_name[i] == L'\\') &&
                               (i == previous_directory_length || previous_directory[i] == L'\\');
        if (ends_here) shared = i;
        if (i == comparable || entry_name[i] != previous_directory[i]) break;
    }
    for (size_t i = shared == 0 ? 0 : shared + 1; i <= directory_length; ++i) {
        if (i == directory_length || entry_name[i] == L'\\') create_entry_directory(i);
    }
    wmemcpy(previous_directory, entry_name, directory_length);
    previous_directory_length = directory_length;
}

// Creates the entry's file. It must be new: opening an existing name could
// write through a link to a file outside the tree. The exception is a name
// an earlier entry of this run wrote, which the later entry replaces; the
// old file goes first, by a removal that never follows a link.
// Called by the writers, on their threads or the entry loop's; name is
// path's part below the target directory. An earlier entry of the same name
// has been written (or has failed) before: the writers keep that order.
static HANDLE create_entry_file(const wchar_t* path, const wchar_t* name, size_t name_length) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        AcquireSRWLockExclusive(&written_files_lock);
        const bool recorded = record_name(&written_files, name, name_length);
        if (recorded) ++written_file_count;
        ReleaseSRWLockExclusive(&written_files_lock);
        if (recorded) return file;
        // On a writer thread, which must not end the run itself: the
        // failure is reported for this entry like any other.
        CloseHandle(file);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return file;
    AcquireSRWLockShared(&written_files_lock);
    const bool ours = is_name_recorded(written_files, name, name_length);
    ReleaseSRWLockShared(&written_files_lock);
    if (!ours) {
        SetLastError(error);
        return file;
    }
    removal_root root;
    find_removal_root(&root, unpack_target_directory);
    if (!remove_file_entry(root, path)) {
        SetLastError(error);
        return file;
    }
    return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
}

// The target directory, made when the first entry is about to be written
// (an empty list or a block that fails before creates nothing). It must be
// new: a directory that is there already may be someone else's, prepared to
// serve files of theirs to the application, and is neither used nor, since
// the flag stays down, deleted.
static void create_target_directory(const wchar_t* target_directory, std::atomic<bool>& directory_created) {
    // Nothing is queued yet: the target directory comes before any file.
    const uint32_t error = create_private_directory(target_directory);
    if (error != 0) fatal_path_error_with_code(create_target_directory_message, target_directory, error);
    directory_created.store(true);
}

static bool stop_is_requested() { return stop_flag->load(); }

// Hands the entry's file to its writer, data and all. Returns false when a
// stop was requested before the data was complete.
static bool queue_entry_file(uint64_t entry_index, uint64_t remaining) {
    queue_file(entry_index, unpack_file_path, target_directory_length + 1, entry_name_length, remaining);
    bool complete = true;
    while (remaining > 0) {
        if (stop_flag->load()) {
            complete = false;
            break;
        }
        size_t room = 0;
        unsigned char* const data =
            file_data_room(remaining < SIZE_MAX ? static_cast<size_t>(remaining) : SIZE_MAX, &room);
        read_or_fail(data, room);
        commit_file_data(room);
        remaining -= room;
    }
    close_queued_file();
    return complete;
}

void unpack_entries(unpack_mode mode, const wchar_t* target_directory, wchar_t* main_dll_path,
                    const std::atomic<bool>& stop_requested, std::atomic<bool>& directory_created) {
    main_dll_path[0] = L'\0';
    unpack_target_directory = target_directory;
    stop_flag = &stop_requested;
    uint64_t bytes_seen = 0;
    for (uint64_t entry_index = 0;; ++entry_index) {
        // A console event is deleting the target directory: write nothing
        // more, once the writers have settled.
        if (mode == unpack_mode::parent && stop_requested.load()) break;
        // A writer has failed: nothing more is handed out.
        if (writers_started && file_writer_failed()) break;
        read_or_fail(&entry_name[0], sizeof(wchar_t));
        if (entry_name[0] == L'\0') break;    // end marker
        read_entry_name_tail();
        check_entry_name();
        build_unpack_file_path(target_directory);

        if (entry_index == 0) {
            copy_string_bounded(main_dll_path, unpack_file_path, path_buffer_capacity);
            // The child only needs to know where the parent put the main DLL.
            if (mode == unpack_mode::dll) return;
        }

        unsigned char size_bytes[entry_size_field_size];
        read_or_fail(size_bytes, sizeof size_bytes);
        const uint64_t size = read_little_endian(size_bytes, sizeof size_bytes);

        if (!directory_created.load()) create_target_directory(target_directory, directory_created);
        if (!writers_started) {
            start_file_writers(create_entry_file, stop_is_requested);
            writers_started = true;
        }
        // Threads pay off from a few files or a few megabytes on.
        bytes_seen += size;
        if (entry_index + 1 == writer_threads_from_file || bytes_seen > writer_threads_from_bytes) {
            start_writer_threads();
        }
        create_entry_directories();
        if (!queue_entry_file(entry_index, size)) break;
    }
    report_earlier_writer_failure();
    if (writers_started) stop_file_writers();
}

void close_unpack_file() { close_open_files(); }

uint64_t unpacked_file_count() {
    AcquireSRWLockShared(&written_files_lock);
    const uint64_t count = written_file_count;
    ReleaseSRWLockShared(&written_files_lock);
    return count;
}
