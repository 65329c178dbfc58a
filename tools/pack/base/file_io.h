// C stdio with std::filesystem paths, portable to Windows, where paths are
// UTF-16 and need the wide CRT functions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// mode as for fopen; null on failure with errno set.
file_ptr open_file(const std::filesystem::path& path, const char* mode);

// The system's text for the current errno.
std::string errno_text();

bool seek_file(std::FILE* file, uint64_t offset);

// Reads up to size bytes; fewer only at the end of the file or on an error.
size_t read_file(std::FILE* file, void* buffer, size_t size);

// Paths given as UTF-8 (the command line), and paths shown as UTF-8.
std::filesystem::path path_from_utf8(const std::string& text);
std::string path_to_utf8(const std::filesystem::path& path);

// One file name as UTF-8; empty when it has no UTF-8 form (a Windows name
// with an unpaired surrogate). On other hosts file names are bytes and are
// taken as UTF-8; the caller checks them.
std::optional<std::string> file_name_utf8(const std::filesystem::path& name);
