// Compresses the entry list of checked inputs into a block.
#pragma once

#include <cstdint>
#include <vector>

#include "block/inputs.h"
#include "block/run_settings.h"
#include "payload/block_format.h"

class output_file;
class progress_meter;

// Measured on 14 MB of 64-bit DLLs: level 19 makes blocks 22.0% of the
// input in 6.5 s (one job: the content fits in one job's history). Level 17
// is 6% larger, 9 is 18% larger; the ultra levels 20..22 save only 0.04 to
// 0.06% more, with larger match tables per worker.
constexpr int default_compression_level = 19;

// The smallest window that holds content_size bytes, within the limits: the
// decoder's memory follows the window, so no more than the content needs.
constexpr int window_log_for_content(uint64_t content_size) {
    int log = block_min_window_log;
    while (log < block_max_window_log && (uint64_t(1) << log) < content_size) ++log;
    return log;
}

// Size in the entry list of one entry's name and size fields.
constexpr uint64_t entry_header_size(uint64_t name_units) {
    return (name_units + 1) * entry_name_unit_size + entry_size_field_size;
}

struct pack_settings {
    int level = default_compression_level;
    int threads = 1;  // compression workers
    bool checksum = true;
    run_settings run;  // fresh mode writes no settings
};

struct pack_summary {
    uint64_t entry_count = 0;
    uint64_t data_size = 0;     // the entries' bytes
    uint64_t content_size = 0;  // the entry list: names, sizes and bytes
    uint64_t block_size = 0;
    int window_log = 0;
    sha256::digest content_hash{};  // of the frame (payload/block_format.h)
};

// The entry list's size, known before compressing, so the frame's window
// can be chosen and its content size declared up front.
uint64_t entry_list_size(const std::vector<pack_entry>& entries);

// Writes the whole block. The files are streamed in chunks, so memory stays
// bounded whatever their size. Throws pack_error when a file cannot be read
// or has changed size since it was checked.
pack_summary write_block(const std::vector<pack_entry>& entries, const pack_settings& settings, output_file& out,
                         progress_meter& progress);
