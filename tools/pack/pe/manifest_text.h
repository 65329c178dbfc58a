// The application manifest every onefile executable carries, compiled in
// from resources/onefile.manifest, the file the CMake route links.
#pragma once

#include <cstddef>

extern const unsigned char onefile_manifest[];
extern const size_t onefile_manifest_size;
