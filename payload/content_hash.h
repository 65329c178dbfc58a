// The content hash of a cached payload (see payload/block_format.h), checked
// against the hash its run settings state before a fill may become the
// cache of that hash. The frame's pieces are hashed on threads of their own
// from the start of the unpacking, beside the decoder and the file work,
// and the check at the frame's end waits only for what is left.
#pragma once

#include <stdint.h>

#include "payload/block_format.h"

// A hash that no payload can have: all zero, which the packer writes before
// it knows the hash. Such settings are refused before anything is written.
bool is_impossible_content_hash(const unsigned char* hash);

// The reader is to check the frame against stated (content_hash_size bytes,
// copied).
void expect_content_hash(const unsigned char* stated);

// Starts hashing the frame at the start of input (size bytes: the frame
// and what follows it in the block), when a hash is expected; the reader
// calls it as it sets up. A frame whose end cannot be found is left to the
// decoder, which fails on it.
void start_content_hash(const unsigned char* input, uint64_t size);

// Whether the frame, which the decoder has found to take frame_size bytes,
// has the stated hash; true when none is expected. Waits for the hashing to
// end, and helps it.
bool content_hash_matches(uint64_t frame_size);
