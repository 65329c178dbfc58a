// The decompressing reader: hands out the entry list byte-exactly from one
// 128 KiB output buffer, calling the Zstandard stream decoder only when that
// buffer has run empty.
#pragma once

#include <stdint.h>

// Largest Zstandard block, and the size of the output buffer.
constexpr uint64_t reader_output_buffer_size = 131072;

// Gives the reader the attached data block: its first byte and total length.
void reader_set_input(const unsigned char* block_start, uint64_t block_length);

// The next block byte the header check has not yet taken.
const unsigned char* reader_input_position();
void reader_advance_input(uint64_t count);

// Allocates the output buffer and the decompression context and points the
// decoder at the input position; failures are fatal.
void reader_setup();

// Copies exactly count next bytes of the entry list to destination, or ends
// the process with "Error, couldn't decode attached data.".
void read_attached_data(void* destination, uint64_t count);

// Decodes the rest of the frame and discards it, so the decoder verifies the
// frame to its end (the content checksum, if any). The entry list ends
// before the frame does; a decode error here is fatal like any other.
void reader_finish_frame();

// Frees the decompression context and the output buffer.
void reader_teardown();
