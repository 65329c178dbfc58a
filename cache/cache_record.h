// The completion record of a cache directory, the one home of its format:
// written last into a filled directory, it names the payload (its content
// hash) and lists every file and directory below it as the fill left them.
// A later start compares the tree with the record: every entry before the
// run for a tree of up to whole_check_file_limit files, else the cache
// directory's own entries and every directory's times before the run and
// every entry beside the application (see cache_record_matches).
//
// Layout, little-endian, no alignment (offsets below):
//   cache_record_magic "ZOQC"
//   version            4 bytes: cache_record_version
//   checksum           8 bytes: FNV-1a (64 bits) of every byte after it,
//                      taken a little-endian 64-bit word a step, then the
//                      bytes left over
//   content hash       content_hash_size bytes
//   file count         4 bytes: the files the fill wrote, one per entry of
//                      the block
//   directory count    4 bytes: the directories below the cache directory
//   main DLL length    2 bytes, in UTF-16 units, 1..max_entry_name_units
//   main DLL           the units of its name relative to the cache
//                      directory: a later start loads it without decoding
//                      the block's first entry; it must be one of the
//                      record's files
//   entries            file count + directory count of them, each:
//     kind             2 bytes: record_entry_file or record_entry_directory
//     name length      2 bytes, in UTF-16 units, 1..max_entry_name_units
//     size             8 bytes (0 for a directory)
//     last-write time  8 bytes, FILETIME
//     change time      8 bytes, FILETIME
//     file ID          8 bytes, the file system's number of the file
//     name             the units, relative to the cache directory, "\"
//                      between the levels
// A directory's entry comes before the entries inside it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload/block_format.h"

constexpr unsigned char cache_record_magic[4] = {'Z', 'O', 'Q', 'C'};
constexpr uint32_t cache_record_version = 5;

constexpr size_t cache_record_magic_offset = 0;
constexpr size_t cache_record_version_offset = cache_record_magic_offset + sizeof cache_record_magic;
constexpr size_t cache_record_checksum_offset = cache_record_version_offset + 4;
constexpr size_t cache_record_checksummed_offset = cache_record_checksum_offset + 8;
constexpr size_t cache_record_hash_offset = cache_record_checksummed_offset;
constexpr size_t cache_record_file_count_offset = cache_record_hash_offset + content_hash_size;
constexpr size_t cache_record_directory_count_offset = cache_record_file_count_offset + 4;
constexpr size_t cache_record_main_dll_length_offset = cache_record_directory_count_offset + 4;
constexpr size_t cache_record_main_dll_offset = cache_record_main_dll_length_offset + 2;
// The header up to the main DLL's name; the entries follow the name.
constexpr size_t cache_record_header_size = cache_record_main_dll_offset;

constexpr uint16_t record_entry_file = 1;
constexpr uint16_t record_entry_directory = 2;

constexpr size_t record_entry_kind_offset = 0;
constexpr size_t record_entry_name_length_offset = 2;
constexpr size_t record_entry_size_offset = 4;
constexpr size_t record_entry_write_time_offset = 12;
constexpr size_t record_entry_change_time_offset = 20;
constexpr size_t record_entry_file_id_offset = 28;
constexpr size_t record_entry_name_offset = 36;
constexpr size_t record_entry_fixed_size = record_entry_name_offset;

// The most files a record may list for a start to check every entry before
// the run. Under Wine 8 a listing costs about 10 us an entry, whatever the
// information class (10,304 entries in 96 to 104 ms, measured: Wine stats
// each entry and reads its user.DOSATTRIB extended attribute), and a plain
// start of an application costs 80 to 90 ms there, so 1,024 files take
// about a ninth of a plain start: the margin the goal of a cached start
// (1.10 times a plain start for a small application) leaves. A larger tree
// is checked by its directories before the run, in a time that grows with
// the number of its directories, not of its files, and entry by entry beside
// the application.
constexpr uint64_t whole_check_file_limit = 1024;

// Lists every file and directory below directory (the fill, complete and
// closed) in a new record file of cache_record_name there. file_count is
// the number of files the fill wrote: a listing that finds another number
// of files is no fill of this block. main_dll is the main DLL's name
// relative to directory, one of its files. False when the directory cannot
// be listed, holds a link, does not hold main_dll as a file, or the record
// cannot be written; the directory is then no cache.
bool write_cache_record(const wchar_t* directory, const unsigned char* content_hash, uint64_t file_count,
                        const wchar_t* main_dll);

// Whether directory holds a sound record (magic, version, checksum) of this
// content hash, and its tree is what the record lists. With up to
// whole_check_file_limit files: each file and directory there, none besides
// them and the record, none a link (reparse point), each with the recorded
// file ID, and each file with the recorded size, last-write time and change
// time. With more, the same for the entries of directory itself, whose
// directories must have their recorded times too, and each directory below
// its first level is a directory, no link, with the recorded last-write and
// change times (see cache_record.cpp for the rule this rests on); the rest
// is then left to finish_pending_cache_check. The record's main DLL
// is then one of those files, and its name relative to directory is in
// main_dll (when not null). A damaged or crafted record is no match: its
// sizes and names are checked before use, every name a path is made of (the
// main DLL's, the directories') by the rules of a stored entry name (no way
// out of directory); a file's name is only compared with listed names.
bool cache_record_matches(const wchar_t* directory, const unsigned char* content_hash,
                          wchar_t main_dll[max_entry_name_units + 1]);

// Whether the last record cache_record_matches accepted left its entries to
// be checked one by one; it stays in memory until that check is done.
bool cache_record_check_pending();

// Checks every entry of the tree the last accepted record describes, as a
// tree of up to whole_check_file_limit files is checked before the run, and
// removes that record when the tree does not match, so that the next start
// moves the directory aside and unpacks afresh; then frees what it read.
// Prints nothing. Meant for a thread beside the application (its own
// listing buffer and paths); returns at once when nothing is pending.
void finish_pending_cache_check();
