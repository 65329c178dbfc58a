// The attached data block, the one home of its constants: the bootstrap
// reads blocks with them, onefile-pack writes and lists blocks with them,
// and the tests build and damage blocks with them.
//
//   "ZOQ"              block_magic
//   Zstandard frame    its content is the entry list
//   0 0 0              block_padding_size zero bytes
//   trailer            block_trailer_size bytes: the trailer's own offset from
//                      the block's start, little-endian
//
// The entry list holds, for each entry: its name as UTF-16LE units (at most
// max_entry_name_units), a 0x0000 unit, the entry's size as a 64-bit
// little-endian integer (entry_size_field_size bytes) and that many bytes of
// data. A 0x0000 unit where a name would start (the end marker) ends it. The
// first entry is the main DLL.
//
// Constants only: the bootstrap includes this without exceptions or the C++
// library.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The window bounds below sit in zstd.h's static-linking section. Including
// it with the macro set declares that section for the includer too, which
// only adds declarations.
#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#define ONEFILE_BLOCK_FORMAT_SET_ZSTD_STATIC
#endif
#include <zstd.h>
#ifdef ONEFILE_BLOCK_FORMAT_SET_ZSTD_STATIC
#undef ZSTD_STATIC_LINKING_ONLY
#undef ONEFILE_BLOCK_FORMAT_SET_ZSTD_STATIC
#endif

constexpr unsigned char block_magic[3] = {'Z', 'O', 'Q'};
constexpr size_t block_magic_size = sizeof block_magic;
constexpr size_t block_padding_size = 3;
constexpr size_t block_trailer_size = 8;
// What follows the frame: the padding and the trailer.
constexpr size_t block_tail_size = block_padding_size + block_trailer_size;

constexpr size_t entry_name_unit_size = 2;
constexpr size_t entry_size_field_size = 8;
constexpr size_t end_marker_size = entry_name_unit_size;

// The longest name, in UTF-16 units without the terminating 0x0000: the
// bootstrap holds a name and its terminator in a buffer of
// max_entry_name_units + 1 units.
constexpr size_t max_entry_name_units = 1023;

// The frame's window, as a power of two. The bootstrap decodes with the
// decoder's default limit, so a larger window fails on the user's machine;
// the smallest is the least any Zstandard frame header can declare.
constexpr int block_max_window_log = 27;
constexpr int block_min_window_log = 10;
static_assert(block_max_window_log == ZSTD_WINDOWLOG_LIMIT_DEFAULT,
              "the bootstrap's decoder keeps zstd's default window limit");
// zstd names the frame format's own minimum ZSTD_WINDOWLOG_ABSOLUTEMIN only
// in its internal headers; the public bound for compression has the same
// value.
static_assert(block_min_window_log == ZSTD_WINDOWLOG_MIN, "the smallest window a frame header declares");
