// The section of an executable that onefile-pack build wrote: the
// prebuilt bootstrap links no block in, and the packer adds the block to
// its image as a section of read-only initialized data with this name. The
// section's virtual size is the block's length; its memory is the block,
// mapped by the loader like any other read-only data. Shared by the packer,
// which writes the section, and the bootstrap, which finds it
// (payload/own_attached_section.h).
#pragma once

// The 8 bytes of a section header's name field: a name of exactly eight
// characters has no terminator.
constexpr char attached_data_section_name[8] = {'.', 'o', 'n', 'e', 'f', 'i', 'l', 'e'};
