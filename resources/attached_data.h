// The attached data block of an executable: defined by the source that
// `onefile-pack embed` generates for each build, 8-byte aligned in read-only
// data, with its total length.
#pragma once

extern "C" const unsigned char onefile_attached_data[];
extern "C" const unsigned long long onefile_attached_data_size;
