// Writes the entry list below the target directory, creating the directories
// that names need, and keeps the first entry's path as the main DLL path.
#pragma once

#include <stddef.h>

#include "payload/block_format.h"

enum class unpack_mode {
    parent,    // write every entry
    dll,       // stop once the first entry's path is known; write nothing
};

// A name and its terminating 0 unit.
constexpr size_t entry_name_capacity = max_entry_name_units + 1;
constexpr size_t directory_cache_capacity = 1024;

// The path of the file being unpacked: target directory, "\", name. The
// open-failure message shows it.
extern wchar_t unpack_file_path[];

// Walks the entry list (see unpack_mode). In parent mode it also returns
// early, between two chunks of data, once a console event has asked the
// run to stop (stop_requested).
void unpack_entries(unpack_mode mode);

// Makes the directory that contains path exist; false when its last attempt
// to create that directory failed.
bool create_containing_directories(const wchar_t* path);

// Creates one directory unless it is cached, is a drive ("C:") or exists.
bool create_directory_cached(const wchar_t* directory);
