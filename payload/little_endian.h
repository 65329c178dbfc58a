// The one reader of the little-endian integers of the attached data and of
// the files the bootstrap writes itself (payload/block_format.h): byte by
// byte, so any alignment and any host order read the same value.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The width bytes at bytes (at most 8) as an unsigned little-endian number.
inline uint64_t read_little_endian(const unsigned char* bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i > 0; --i) value = (value << 8) | bytes[i - 1];
    return value;
}
