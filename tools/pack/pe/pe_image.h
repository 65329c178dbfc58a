// Checks that the main DLL can be loaded and called by the 64-bit bootstrap:
// an x86-64 PE32+ image with the DLL flag that exports run_code by name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

constexpr const char* main_dll_export = "run_code";

// What is wrong with the file as a main DLL, as a phrase that follows the
// file's name ("is not a DLL ..."); nothing when it is such a DLL.
std::optional<std::string> check_main_dll(const std::filesystem::path& path);
