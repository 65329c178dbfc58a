// The completion record of a cache directory: written last into a filled
// directory, it names the payload (its content hash) and every file with
// the size and last-write time it had when the fill was done. A directory
// counts as complete when its record is there, names this payload, and
// every file it lists still has that size and time. A file removed,
// truncated, rewritten or replaced by a link to another file shows up
// there: the time is the file's own (a link reports its target's).
//
// Layout, little-endian, no alignment:
//   cache_record_magic "ZOQC", the content hash (content_hash_size bytes),
//   the file count (4 bytes), then per file: its name's length in UTF-16
//   units (2 bytes), its size (8), its last-write time (8, FILETIME), the
//   name's units (relative to the directory, "\" separators).
#pragma once

#include <stddef.h>

#include "payload/block_format.h"

constexpr unsigned char cache_record_magic[4] = {'Z', 'O', 'Q', 'C'};
constexpr size_t cache_record_header_size = sizeof cache_record_magic + content_hash_size + 4;
constexpr size_t cache_record_entry_fixed_size = 2 + 8 + 8;

// Lists every file below directory (the fill, complete and closed) in a new
// record file of cache_record_name there. False when a file cannot be
// listed or the record cannot be written; the directory is then no cache.
bool write_cache_record(const wchar_t* directory, const unsigned char* content_hash);

// Whether directory holds a record of this content hash and every file it
// lists is as recorded.
bool cache_record_matches(const wchar_t* directory, const unsigned char* content_hash);
