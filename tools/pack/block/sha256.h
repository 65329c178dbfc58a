// SHA-256 (FIPS 180-4), for the content hash that names a cache directory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class sha256 {
public:
    using digest = std::array<unsigned char, 32>;

    sha256();
    void update(const void* data, size_t size);
    // The digest of everything given; the object is spent afterwards.
    digest finish();

private:
    void compress(const unsigned char* block);

    uint32_t state_[8];
    unsigned char pending_[64];
    size_t pending_size_ = 0;
    uint64_t total_bytes_ = 0;
};
