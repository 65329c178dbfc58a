#include "payload/reader.h"

#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include "errors/fatal.h"

// One reader per process. Between decodes the output record's size field is
// the fill level and its pos field the read position.
static const unsigned char* block_start;
static uint64_t block_length;
static const unsigned char* input_position;
static ZSTD_inBuffer decoder_input;
static ZSTD_outBuffer decoder_output;
static unsigned char* output_buffer;
static ZSTD_DCtx* decompression_context;
// The decoder's last result was 0: it has read the frame to its end.
static bool frame_complete;

ONEFILE_NORETURN static void fatal_decode_error() {
    fatal_error("Error, couldn't decode attached data.");
}

void reader_set_input(const unsigned char* start, uint64_t length) {
    block_start = start;
    block_length = length;
    input_position = start;
}

const unsigned char* reader_input_position() { return input_position; }

void reader_advance_input(uint64_t count) { input_position += count; }

void reader_setup() {
    output_buffer = static_cast<unsigned char*>(malloc(reader_output_buffer_size));
    if (output_buffer == nullptr) fatal_error("Error, couldn't allocate memory.");
    decompression_context = ZSTD_createDCtx();
    if (decompression_context == nullptr) fatal_error("Error, couldn't allocate memory.");

    const uint64_t consumed_by_header = static_cast<uint64_t>(input_position - block_start);
    decoder_input.src = input_position;
    decoder_input.size = block_length - consumed_by_header;
    decoder_input.pos = 0;
    decoder_output.dst = output_buffer;
    decoder_output.size = 0;
    decoder_output.pos = 0;
}

// One call of the stream decoder into the whole, empty output buffer. Returns
// whether the decode filled the buffer: then the decoder may hold more
// output even when its input is used up.
static bool decode_into_output_buffer() {
    decoder_output.pos = 0;
    decoder_output.size = reader_output_buffer_size;
    const size_t result = ZSTD_decompressStream(decompression_context, &decoder_output, &decoder_input);
    const size_t produced = decoder_output.pos;
    if (ZSTD_isError(result)) fatal_decode_error();
    frame_complete = result == 0;
    decoder_output.size = produced;
    decoder_output.pos = 0;
    return produced == reader_output_buffer_size;
}

void read_attached_data(void* destination, uint64_t count) {
    if (count == 0) return;
    unsigned char* out = static_cast<unsigned char*>(destination);
    bool buffer_filled = false;
    while (count > 0) {
        const uint64_t available = decoder_output.size - decoder_output.pos;
        if (available > 0) {
            const uint64_t n = count < available ? count : available;
            memcpy(out, output_buffer + decoder_output.pos, n);
            decoder_output.pos += n;
            out += n;
            count -= n;
        } else if (decoder_input.pos < decoder_input.size || buffer_filled) {
            buffer_filled = decode_into_output_buffer();
        } else {
            // Input used up and nothing held back: the block ends too early.
            fatal_decode_error();
        }
    }
}

void reader_finish_frame() {
    // The entry list ends where the frame's content ends, but the decoder
    // checks the content checksum only once it has produced the frame's last
    // byte and read the checksum field. Drain until it reports the frame
    // complete (result 0); what it produces here lies behind the end marker
    // and is dropped.
    while (!frame_complete) {
        decoder_output.pos = 0;
        decoder_output.size = reader_output_buffer_size;
        const size_t result = ZSTD_decompressStream(decompression_context, &decoder_output, &decoder_input);
        if (ZSTD_isError(result)) fatal_decode_error();
        frame_complete = result == 0;
        const bool made_progress = decoder_output.pos > 0;
        if (!frame_complete && !made_progress && decoder_input.pos >= decoder_input.size) fatal_decode_error();
    }
    decoder_output.size = 0;
    decoder_output.pos = 0;
}

void reader_teardown() {
    ZSTD_freeDCtx(decompression_context);
    decompression_context = nullptr;
    free(output_buffer);
    output_buffer = nullptr;
}
