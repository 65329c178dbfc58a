// An output that appears complete or not at all: written to a temporary
// file beside the target (same directory, so the rename cannot cross file
// systems) and renamed over the target on commit. The temporary file is
// removed on any failure, also when the process is interrupted.
#pragma once

#include <cstdio>
#include <filesystem>

#include "base/file_io.h"

class output_file {
public:
    // Throws pack_error when the temporary file cannot be created.
    explicit output_file(std::filesystem::path target);
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Writes exactly size bytes or throws pack_error.
    void write(const void* data, size_t size);

    // Bytes written so far: the offset of the next write.
    uint64_t size() const { return size_; }

    // Replaces size bytes written before at offset; later writes append
    // again. For headers whose values are known only at the end.
    void overwrite(uint64_t offset, const void* data, size_t size);

    // The output written so far, opened for reading from its start (for a
    // checksum over the whole file before it is committed).
    file_ptr read_back();

    // Flushes, closes and renames; throws pack_error on failure.
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    file_ptr file_;
    uint64_t size_ = 0;
    bool committed_ = false;
};
