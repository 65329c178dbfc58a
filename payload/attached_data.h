// The start of the attached data block (see payload/block_format.h): its
// magic, checked before the decoder sees the frame behind it.
#pragma once

// Checks the magic at the reader's input position and moves the position
// behind it; a wrong magic is a fatal error.
void check_attached_data_header();
