// The content hash that names a cached payload, as payload/block_format.h
// defines it: SHA-256 of the SHA-256 digests of the frame's pieces. Fed the
// frame's bytes in order, in parts of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "block/sha256.h"

class content_hasher {
public:
    content_hasher();
    void update(const void* data, size_t size);
    // The hash of everything given; the object is spent afterwards.
    sha256::digest finish();

private:
    std::unique_ptr<sha256> piece_;
    uint64_t piece_filled_ = 0;
    sha256 digests_;
};
