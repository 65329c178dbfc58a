// Writes the entry list below the target directory, creating the directories
// that names need, and keeps the first entry's path as the main DLL path.
#pragma once

#include <atomic>
#include <stddef.h>

#include "payload/block_format.h"

enum class unpack_mode {
    parent,    // write every entry
    dll,       // stop once the first entry's path is known; write nothing
};

// A name and its terminating 0 unit.
constexpr size_t entry_name_capacity = max_entry_name_units + 1;

// Walks the entry list (see unpack_mode), writing below target_directory
// (absolute), and copies the first entry's full path to main_dll_path, a
// buffer of path_buffer_capacity units (empty when the list is). In parent
// mode it also returns early, between two chunks of data, once
// stop_requested is set: another thread is about to delete the directory.
void unpack_entries(unpack_mode mode, const wchar_t* target_directory, wchar_t* main_dll_path,
                    const std::atomic<bool>& stop_requested);
