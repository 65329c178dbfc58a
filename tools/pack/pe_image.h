// Checks that the main DLL can be loaded and called by the 64-bit bootstrap:
// an x86-64 PE32+ image with the DLL flag that exports run_code by name.
#pragma once

#include <filesystem>
#include <string>

constexpr const char* main_dll_export = "run_code";

// Empty when the file is such a DLL; otherwise what is wrong with it, as a
// phrase that follows the file's name ("is not a DLL ...").
std::string check_main_dll(const std::filesystem::path& path);
