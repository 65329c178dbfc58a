// What a packed DLL needs from outside the application: the imports that
// are neither packed beside the main DLL nor DLLs every 64-bit Windows has
// (pe/system_dlls.h). The bootstrap lets the loader find a DLL's imports
// beside the main DLL and in the system directory only, so such an import
// makes the run fail with "Error, load DLL." on a machine without it (a
// main DLL built without -static imports libstdc++-6.dll,
// libgcc_s_seh-1.dll, ...).
#pragma once

#include <string>
#include <vector>

#include "block/inputs.h"

// One line per import, of the main DLL (the first entry) and of every DLL
// stored beside it, that is neither stored beside it nor a system DLL:
// "'app.dll' imports 'libstdc++-6.dll', which is neither packed nor part of
// every 64-bit Windows: link app.dll with -static, or pack the DLL with --add".
std::vector<std::string> unresolved_import_warnings(const std::vector<pack_entry>& entries);
