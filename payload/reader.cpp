#include "payload/reader.h"

#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <zstd.h>

#include "errors/fatal.h"
#include "errors/messages.h"
#include "payload/content_hash.h"

// Why the decoder gives no more output.
enum class decoder_end {
    none,               // it may still give some
    frame_complete,     // the frame has been decoded and checked to its end
    input_used_up,      // the block ends inside the frame
    failed,             // the decoder reported an error
};

// One reader per process. The decoder's records, its end and the output
// buffers belong to whichever thread decodes: the caller's, or from
// reader_decode_in_background on, the decoder thread alone.
static const unsigned char* block_start;
static uint64_t block_length;
static const unsigned char* input_position;
static ZSTD_inBuffer decoder_input;
static ZSTD_DCtx* decompression_context;
static decoder_end decoding_end = decoder_end::none;
// reader_ring_buffer_count buffers of reader_output_buffer_size bytes with
// the decoder thread, one without it.
static unsigned char* output_buffers;

// The decoded bytes the entry loop has not taken yet, in the buffer it
// holds.
static const unsigned char* pending;
static size_t pending_size;

// The ring, between the decoder thread and the entry loop. Buffer i % count
// is filled as the i-th; filled_count and taken_count only grow, and
// filled_count - taken_count buffers wait to be taken (the one the entry
// loop reads from is taken). All of it under ring_lock.
struct ring_state {
    size_t fill[reader_ring_buffer_count];
    uint64_t filled_count;
    uint64_t taken_count;
    // The decoder's end as the entry loop may see it: only once the buffers
    // filled before it have been published.
    decoder_end published_end;
};
static ring_state ring;
static SRWLOCK ring_lock = SRWLOCK_INIT;
static CONDITION_VARIABLE buffer_filled = CONDITION_VARIABLE_INIT;
static CONDITION_VARIABLE buffer_freed = CONDITION_VARIABLE_INIT;
static HANDLE decoder_thread;
// The entry loop holds a taken buffer, to be given back at the next take.
static bool holding_buffer;

// Frames of content up to this size are decoded on the caller's thread.
static constexpr unsigned long long smallest_frame_for_thread = 4 * 1024 * 1024;

// Stack of the decoder thread: the decoder keeps its tables in its context,
// not on the stack.
static constexpr SIZE_T decoder_thread_stack_size = 256 * 1024;

void fatal_decode_error() { fatal_error(bad_attached_data_message); }

void reader_set_input(const unsigned char* start, uint64_t length) {
    block_start = start;
    block_length = length;
    input_position = start;
}

const unsigned char* reader_input_position() { return input_position; }

uint64_t reader_input_left() { return block_length - static_cast<uint64_t>(input_position - block_start); }

void reader_advance_input(uint64_t count) { input_position += count; }

void reader_setup() {
    output_buffers = static_cast<unsigned char*>(malloc(reader_output_buffer_size));
    if (output_buffers == nullptr) fatal_error(out_of_memory_message);
    decompression_context = ZSTD_createDCtx();
    if (decompression_context == nullptr) fatal_error(out_of_memory_message);

    const uint64_t consumed_by_header = static_cast<uint64_t>(input_position - block_start);
    decoder_input.src = input_position;
    decoder_input.size = block_length - consumed_by_header;
    decoder_input.pos = 0;
    start_content_hash(input_position, decoder_input.size);
}

// Decodes into buffer (reader_output_buffer_size bytes) until it holds at
// least one byte or the decoder has nothing more to give; returns the byte
// count, 0 once decoding_end says why it ended. Rules of the stream decoder
// this relies on:
//  - A call that fills the whole buffer may leave output inside the decoder
//    even when it has taken all the input, so only a call that stops short
//    of a full buffer with the input used up (and the frame not complete)
//    means the block ends too early.
//  - A result of 0 means the frame is complete and, if it carries a
//    checksum, checked; the decoder is not called again, since what follows
//    the frame (the zero bytes and the trailer) is no frame.
//  - The bytes of a call that reports an error are not handed out.
//  - A call may produce no byte at all; the next call goes on.
static size_t decode_next(unsigned char* buffer) {
    while (decoding_end == decoder_end::none) {
        ZSTD_outBuffer output{buffer, reader_output_buffer_size, 0};
        const size_t result = ZSTD_decompressStream(decompression_context, &output, &decoder_input);
        if (ZSTD_isError(result)) {
            decoding_end = decoder_end::failed;
            return 0;
        }
        const bool buffer_full = output.pos == reader_output_buffer_size;
        if (result == 0) {
            decoding_end = decoder_end::frame_complete;
        } else if (!buffer_full && decoder_input.pos >= decoder_input.size) {
            decoding_end = decoder_end::input_used_up;
        }
        if (output.pos > 0) return output.pos;
    }
    return 0;
}

static DWORD WINAPI decoder_thread_main(void*) {
    for (;;) {
        AcquireSRWLockExclusive(&ring_lock);
        while (ring.filled_count - ring.taken_count >= reader_ring_buffer_count) {
            SleepConditionVariableSRW(&buffer_freed, &ring_lock, INFINITE, 0);
        }
        const size_t index = static_cast<size_t>(ring.filled_count % reader_ring_buffer_count);
        ReleaseSRWLockExclusive(&ring_lock);

        // The buffer is free: the entry loop has given it back.
        const size_t size = decode_next(output_buffers + index * reader_output_buffer_size);

        AcquireSRWLockExclusive(&ring_lock);
        if (size > 0) {
            ring.fill[index] = size;
            ++ring.filled_count;
        }
        ring.published_end = decoding_end;
        ReleaseSRWLockExclusive(&ring_lock);
        WakeConditionVariable(&buffer_filled);
        if (decoding_end != decoder_end::none) return 0;
    }
}

uint64_t reader_content_size() {
    const unsigned long long content_size = ZSTD_getFrameContentSize(decoder_input.src, decoder_input.size);
    if (content_size == ZSTD_CONTENTSIZE_UNKNOWN || content_size == ZSTD_CONTENTSIZE_ERROR) return 0;
    return content_size;
}

void reader_decode_in_background() {
    // A small frame is decoded in the time a thread takes to start and end
    // (about 1 ms under Wine). An unknown size, or a header the decoder
    // refuses (it says so on the first read), is decoded on the thread.
    const unsigned long long content_size = ZSTD_getFrameContentSize(decoder_input.src, decoder_input.size);
    if (content_size != ZSTD_CONTENTSIZE_UNKNOWN && content_size != ZSTD_CONTENTSIZE_ERROR &&
        content_size <= smallest_frame_for_thread) {
        return;
    }
    void* const ring_buffers = realloc(output_buffers, reader_ring_buffer_count * reader_output_buffer_size);
    if (ring_buffers == nullptr) return;
    output_buffers = static_cast<unsigned char*>(ring_buffers);
    decoder_thread = CreateThread(nullptr, decoder_thread_stack_size, decoder_thread_main, nullptr,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
}

// Gives the held buffer back and takes the next filled one into pending;
// false when the decoder has ended and every filled buffer has been taken.
static bool take_filled_buffer() {
    AcquireSRWLockExclusive(&ring_lock);
    if (holding_buffer) {
        ++ring.taken_count;
        holding_buffer = false;
        WakeConditionVariable(&buffer_freed);
    }
    while (ring.filled_count == ring.taken_count && ring.published_end == decoder_end::none) {
        SleepConditionVariableSRW(&buffer_filled, &ring_lock, INFINITE, 0);
    }
    const bool taken = ring.filled_count != ring.taken_count;
    if (taken) {
        const size_t index = static_cast<size_t>(ring.taken_count % reader_ring_buffer_count);
        pending = output_buffers + index * reader_output_buffer_size;
        pending_size = ring.fill[index];
        holding_buffer = true;
    }
    ReleaseSRWLockExclusive(&ring_lock);
    return taken;
}

// Refills pending once it has run empty; false at the end of the output.
static bool refill_pending() {
    if (decoder_thread != nullptr) return take_filled_buffer();
    pending_size = decode_next(output_buffers);
    pending = output_buffers;
    return pending_size > 0;
}

bool try_read_attached_data(void* destination, uint64_t count) {
    unsigned char* out = static_cast<unsigned char*>(destination);
    while (count > 0) {
        // Nothing more to give while bytes are still wanted: the block ends
        // too early, the frame is damaged, or the entry list runs past the
        // frame's end.
        if (pending_size == 0 && !refill_pending()) return false;
        const size_t n = count < pending_size ? static_cast<size_t>(count) : pending_size;
        memcpy(out, pending, n);
        pending += n;
        pending_size -= n;
        out += n;
        count -= n;
    }
    return true;
}

void read_attached_data(void* destination, uint64_t count) {
    if (!try_read_attached_data(destination, count)) fatal_decode_error();
}

void reader_finish_frame() {
    // The entry list ends where the frame's content ends, but the decoder
    // checks the content checksum only once it has produced the frame's last
    // byte and read the checksum field. What it produces here lies behind
    // the end marker and is dropped.
    pending_size = 0;
    while (refill_pending()) pending_size = 0;
    // Without the lock: the decoder thread set it before it published its
    // end under the lock, which the last take has seen, and touches it no
    // more.
    if (decoding_end != decoder_end::frame_complete) fatal_decode_error();
    // The decoder has taken exactly the frame's bytes.
    if (!content_hash_matches(decoder_input.pos)) fatal_decode_error();
}

void reader_teardown() {
    if (decoder_thread != nullptr) {
        WaitForSingleObject(decoder_thread, INFINITE);
        CloseHandle(decoder_thread);
        decoder_thread = nullptr;
    }
    ZSTD_freeDCtx(decompression_context);
    decompression_context = nullptr;
    free(output_buffers);
    output_buffers = nullptr;
}
