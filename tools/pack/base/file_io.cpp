/*
 * Opens, seeks and reads stdio files named by std::filesystem paths, and converts paths to and
 * from UTF-8. On Windows it uses the wide and 64-bit CRT calls; elsewhere native paths pass
 * through as bytes.
 */
#include "base/file_io.h"

#include <cerrno>
#include <cstring>

#include "base/utf.h"

file_ptr open_file(const std::filesystem::path& path, const char* mode) {
#if defined(_WIN32)
    const std::wstring wide_mode(mode, mode + std::strlen(mode));
    return file_ptr(_wfopen(path.c_str(), wide_mode.c_str()));
#else
    return file_ptr(std::fopen(path.c_str(), mode));
#endif
}

std::string errno_text() { return std::strerror(errno); }

bool seek_file(std::FILE* file, uint64_t offset) {
#if defined(_WIN32)
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

size_t read_file(std::FILE* file, void* buffer, size_t size) { return std::fread(buffer, 1, size, file); }

std::filesystem::path path_from_utf8(const std::string& text) { return std::filesystem::u8path(text); }

std::string path_to_utf8(const std::filesystem::path& path) {
#if defined(_WIN32)
    // For display only: an unpaired surrogate shows as U+FFFD.
    std::u16string units(path.native().begin(), path.native().end());
    // A high surrogate followed by a low one is kept and both are skipped, so D83D DE00 survives
    // while a lone D83D becomes FFFD.
    for (size_t i = 0; i < units.size(); ++i) {
        const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
        const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            ++i;
        } else if (high || low) {
            units[i] = 0xFFFD;
        }
    }
    // Dereferencing needs a value, which the loop above ensures by leaving no unpaired surrogate.
    return *utf16_to_utf8(units);
#else
    return path.native();
#endif
}

// Unlike path_to_utf8, this replaces nothing, so a name that cannot be converted is reported
// instead of altered.
std::optional<std::string> file_name_utf8(const std::filesystem::path& name) {
#if defined(_WIN32)
    const std::wstring& native = name.native();
    return utf16_to_utf8(std::u16string(native.begin(), native.end()));
#else
    return name.native();
#endif
}
