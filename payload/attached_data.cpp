#include "payload/attached_data.h"

#include "errors/fatal.h"
#include "payload/reader.h"

void check_attached_data_header() {
    const unsigned char* const header = reader_input_position();
    // The position moves on before the comparison: the decoder is given the
    // bytes behind the magic whatever the comparison finds.
    reader_advance_input(attached_data_magic_size);
    for (uint64_t i = 0; i < attached_data_magic_size; ++i) {
        if (header[i] != attached_data_magic[i]) fatal_error("Error, couldn't find attached data header.");
    }
}
