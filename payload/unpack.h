// Writes the entry list below the target directory, creating the directories
// that names need, and keeps the first entry's path as the main DLL path.
#pragma once

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "payload/block_format.h"
#include "payload/entry_name_rules.h"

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
// stop_requested is set: the run ends without the application.
//
// In parent mode the loop creates target_directory itself, just before it
// writes the first entry (see payload/private_directory.h), and then sets
// directory_created; when that is set already, the directory counts as this
// run's. Every name is checked before it is used (payload/entry_name_rules.h);
// a bad one is a damaged block. Below the target directory only what this
// run creates is used: each directory and file is created new, and a name
// that exists already is an error, except for a directory made for an
// earlier entry and a file that a later entry of the same name replaces.
void unpack_entries(unpack_mode mode, const wchar_t* target_directory, wchar_t* main_dll_path,
                    const std::atomic<bool>& stop_requested, std::atomic<bool>& directory_created);

// Closes the file the entry loop is writing, if any: a fatal error in the
// middle of a file (damaged data, a full disk) leaves it open, and an open
// file cannot be deleted.
void close_unpack_file();

// The number of files the parent-mode entry loop wrote: one per entry, an
// entry that replaced an earlier one of the same name not counted again.
uint64_t unpacked_file_count();
