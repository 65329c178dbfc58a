// Layout of the attached data block: "ZOQ", one Zstandard frame, zero bytes,
// and a trailer holding its own offset as a little-endian 64-bit integer.
// The decompressed frame is the entry list: for each file a NUL-terminated
// UTF-16LE name, a 64-bit little-endian size and the bytes; an empty name
// ends the list.
#pragma once

#include <stdint.h>

constexpr unsigned char attached_data_magic[3] = {'Z', 'O', 'Q'};
constexpr uint64_t attached_data_magic_size = sizeof attached_data_magic;

// Checks the magic at the reader's input position and moves the position
// behind it; a wrong magic is a fatal error.
void check_attached_data_header();
