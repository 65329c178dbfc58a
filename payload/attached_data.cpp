#include "payload/attached_data.h"

#include "errors/fatal.h"
#include "errors/messages.h"
#include "payload/block_format.h"
#include "payload/reader.h"

void check_attached_data_header() {
    const unsigned char* const header = reader_input_position();
    // A block shorter than the magic has none, and nothing behind it may be
    // read.
    if (reader_input_left() < block_magic_size) fatal_error(missing_attached_data_message);
    // The position moves on before the comparison: the decoder is given the
    // bytes behind the magic whatever the comparison finds.
    reader_advance_input(block_magic_size);
    for (size_t i = 0; i < block_magic_size; ++i) {
        if (header[i] != block_magic[i]) fatal_error(missing_attached_data_message);
    }
}
