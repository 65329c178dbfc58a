// The DLLs a PE image imports, as its import table names them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The DLL names of the image's import table, in its order; empty for a file
// that is no 64-bit PE image or has no import table. Delay-loaded imports
// are not read: a missing one fails only the call that needs it, not the
// load.
std::vector<std::string> imported_dll_names(const std::filesystem::path& path);
