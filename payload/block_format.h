// The attached data block, the one home of its constants: the bootstrap
// reads blocks with them, onefile-pack writes and lists blocks with them,
// and the tests build and damage blocks with them.
//
//   "ZOQ"              block_magic
//   [run settings]     optional, see below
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
// Run settings: a block that holds them names a run mode other than the
// default (a fresh directory per run, deleted at the end). They sit
// directly behind the magic in a Zstandard skippable frame, so the
// bootstrap reads them without decoding anything, a decoder passes over
// them, and a block without them is read exactly as before:
//
//   settings_frame_magic   4 bytes, little-endian
//   content length N       4 bytes, little-endian; at least
//                          settings_fixed_size + 2 * T
//   settings_tag           "ZOQS"
//   version                4 bytes, little-endian: settings_version
//   mode                   4 bytes, little-endian: run_mode_cached
//   content hash           content_hash_size bytes, the identity of the
//                          payload: see below
//   T                      4 bytes, little-endian: template length in
//                          UTF-16 units, 1..max_cache_template_units
//   template               T UTF-16LE units, no terminator
//   (anything after the template up to N is left for later fields)
//
// The content hash names the Zstandard frame that follows the settings, its
// bytes as the block holds them from the frame header to the end of its
// last block (and checksum): the frame is cut into pieces of
// content_hash_piece_size bytes (the last one shorter), and the hash is the
// SHA-256 of the SHA-256 digests of the pieces, one after the other. A
// frame decodes to one entry list only, so the hash names the files; the
// same files packed at another level, or by a zstd that cuts its jobs
// elsewhere, are another build with a cache of its own.
//
// Versions of the settings. Version 1 had no version field (its mode, 1,
// followed the tag, so its blocks read as version 1 here) and hashed the
// decoded entry list with one SHA-256. A first start now checks the hash of
// what it unpacks, and the version 1 hash cost it too much under Wine,
// whose SHA-256 (CNG) runs at about 200 MB/s on one core here: a whole
// pass over the 192 MB a large payload decodes to takes about a second,
// more than its whole fresh start (about 0.65 s), and one SHA-256 cannot
// be split. The frame is a sixth of that (33 MB at level 3, 21 MB at 19),
// and its pieces are hashed on up to four threads beside the decoder, from
// the start of the unpacking: about 40 ms of the same run. (BLAKE3, from the C
// sources of Debian's Rust crate, hashed the whole entry list at 4.7 GB/s
// here, but its code made every executable 76 KiB larger than its 156.)
// A bootstrap of version 1 reads a version 2 block as an unknown mode and
// refuses it; this one refuses version 1.
//
// In cached mode the application runs from the directory that the template
// expands to, followed by "\" and the first cache_name_hash_bytes of the
// hash in lower-case hexadecimal; that directory holds the entries and the
// completion record cache_record_name, which no entry may be named.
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

// Run settings.
constexpr uint32_t settings_frame_magic = 0x184D2A5E;  // one of zstd's skippable frame magics
constexpr size_t settings_frame_header_size = 8;        // magic and content length
static_assert((settings_frame_magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START,
              "a decoder passes over the settings");
constexpr unsigned char settings_tag[4] = {'Z', 'O', 'Q', 'S'};
constexpr size_t settings_version_offset = 4;
constexpr uint32_t settings_version = 2;
constexpr size_t settings_mode_offset = 8;
constexpr size_t content_hash_size = 32;  // a SHA-256 digest
constexpr size_t settings_hash_offset = 12;
constexpr size_t content_hash_piece_size = 4 * 1024 * 1024;
constexpr size_t settings_template_length_offset = settings_hash_offset + content_hash_size;
constexpr size_t settings_template_offset = settings_template_length_offset + 4;
constexpr size_t settings_fixed_size = settings_template_offset;
constexpr uint32_t run_mode_cached = 1;
constexpr size_t max_cache_template_units = 1023;

// The hash's share of the cache directory's name: 128 bits tell builds
// apart; the completion record holds the whole hash.
constexpr size_t cache_name_hash_bytes = 16;

// The completion record, written last into a filled cache directory.
constexpr wchar_t cache_record_name[] = L".onefile-complete";
constexpr char cache_record_name_utf8[] = ".onefile-complete";
