// Little-endian integers in byte buffers: the block's sizes and trailer and
// the PE headers store every integer this way, whatever the host's order.
#pragma once

#include <cstddef>
#include <cstdint>

template <typename Integer>
Integer load_le(const unsigned char* bytes) {
    Integer value = 0;
    for (size_t i = sizeof(Integer); i > 0; --i) value = static_cast<Integer>((value << 8) | bytes[i - 1]);
    return value;
}

inline uint16_t load_le16(const unsigned char* bytes) { return load_le<uint16_t>(bytes); }
inline uint32_t load_le32(const unsigned char* bytes) { return load_le<uint32_t>(bytes); }
inline uint64_t load_le64(const unsigned char* bytes) { return load_le<uint64_t>(bytes); }

template <typename Integer>
void store_le(unsigned char* bytes, Integer value) {
    for (size_t i = 0; i < sizeof(Integer); ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void store_le16(unsigned char* bytes, uint16_t value) { store_le(bytes, value); }
inline void store_le32(unsigned char* bytes, uint32_t value) { store_le(bytes, value); }
inline void store_le64(unsigned char* bytes, uint64_t value) { store_le(bytes, value); }
