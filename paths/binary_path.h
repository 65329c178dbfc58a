// The program's own executable path, in two forms computed once each: the
// plain form as the system reports the module's file name, and the resolved
// form (links resolved, "\\?\" prefix removed, directory part in 8.3 form)
// that recognises a parent running the same file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "paths/bounded_string.h"

// The own path has the capacity of every other path of the run.
constexpr size_t binary_path_capacity = path_buffer_capacity;

const wchar_t* get_binary_filename(bool resolve);

// In place: with resolve, the final path of the file the buffer names (or the
// path unchanged when it cannot be opened), without a drive or UNC "\\?\"
// prefix.
void resolve_final_path(wchar_t* path, uint32_t capacity, bool resolve);

// In place: the directory part in short form, the last component unchanged.
void make_short_directory_path(wchar_t* path, size_t capacity);

// In place: "\\?\" before a drive path and "\\?\UNC\" before a server
// path removed (the latter leaving "\\server\..."); a volume path without a
// drive letter keeps its prefix.
void remove_long_path_prefix(wchar_t* path, size_t capacity);
