// The decompressing reader: hands out the entry list byte-exactly from
// buffers of 128 KiB that the Zstandard stream decoder fills. In DLL mode
// there is one buffer, decoded into when it has run empty; in parent mode a
// thread of its own decodes ahead into a ring of buffers, so decoding and
// the entry loop's file work overlap.
#pragma once

#include <stdint.h>

#include "errors/fatal.h"

// Largest Zstandard block, and the size of each output buffer.
constexpr uint64_t reader_output_buffer_size = 131072;

// Output buffers the decoder thread may fill ahead of the entry loop:
// 256 KiB, with the writers' queues behind them. Every buffer more counts
// against the parent's peak memory, the frame's window plus 4 MiB (see
// payload/file_writers.h); four buffers decoded a 192 MB payload about 10%
// faster, but took the peak 0.2 MiB over.
constexpr unsigned reader_ring_buffer_count = 2;

// Gives the reader the attached data block: its first byte and total length.
void reader_set_input(const unsigned char* block_start, uint64_t block_length);

// The next block byte the header check has not yet taken.
const unsigned char* reader_input_position();

// Bytes of the block from the input position to its end.
uint64_t reader_input_left();
void reader_advance_input(uint64_t count);

// Allocates the output buffer and the decompression context and points the
// decoder at the input position; failures are fatal.
void reader_setup();

// Starts the decoder thread with the ring of buffers (parent mode, right
// after the set-up), for a frame of more than 4 MiB. For a smaller one, or
// when the thread or the ring cannot be had, the reader simply goes on
// decoding on the caller's thread.
void reader_decode_in_background();

// The length of the entry list as the frame's header declares it, 0 when it
// does not (onefile-pack always declares it); after reader_setup.
uint64_t reader_content_size();

// Copies exactly count next bytes of the entry list to destination, or ends
// the process with "Error, couldn't decode attached data.". A decode error
// is reported only once the entry list has been handed out up to it, so the
// entries before it are written as they would be without the thread.
void read_attached_data(void* destination, uint64_t count);

// The same, but false instead of the fatal error (destination then holds
// what could be copied), for a caller that has work of other threads to
// settle before the process ends.
bool try_read_attached_data(void* destination, uint64_t count);

// Ends the process with the message read_attached_data gives.
[[noreturn]] void fatal_decode_error();

// Decodes the rest of the frame and discards it, so the decoder verifies the
// frame to its end (the content checksum, if any), and checks the content
// hash when one is expected (payload/content_hash.h): another hash is
// damage like a wrong checksum. The entry list ends
// before the frame does; a decode error here is fatal like any other.
void reader_finish_frame();

// Waits for the decoder thread to end (it has once the frame is finished),
// then frees the decompression context and the output buffers.
void reader_teardown();
