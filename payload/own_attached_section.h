// The bootstrap's side of the attached data section
// (payload/attached_section.h): finding it in the own image.
#pragma once

#include <stdint.h>

// Points start and size at the block in the own image's section. Without
// such a section there is no attached data: ends the process with
// "Error, couldn't find attached data header.". A section that is not
// readable, not backed by the file in full, reaches outside the image or
// into its headers, or overlaps another section ends it with "Error,
// couldn't decode attached data.".
void find_attached_data_section(const unsigned char** start, uint64_t* size);
