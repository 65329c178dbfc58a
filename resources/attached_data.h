// The attached data block of an executable: defined by the source that
// `onefile-pack embed` generates for each build, 8-byte aligned in read-only
// data, with its total length. The prebuilt bootstrap links
// no_attached_data.c instead, whose length 0 sends it to the ".onefile"
// section that `onefile-pack build` adds (payload/attached_section.h).
#pragma once

extern "C" const unsigned char onefile_attached_data[];
extern "C" const unsigned long long onefile_attached_data_size;
