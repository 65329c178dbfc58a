// The limit for unpacking many files: one thread writes the files of an
// entry list from memory and deletes them again, with no decoding and no
// second process. What it leaves out is what onefile adds.
//   bench_writer.exe LIST
// LIST is a decoded entry list, as the attached data's frame holds it: for
// each entry a UTF-16LE name ending in a 0 unit, a 64-bit little-endian size
// and the bytes; an empty name ends the list. The files go below a new
// directory %TEMP%\bench_writer_<pid>, each with one CreateFileW, one
// WriteFile and one CloseHandle; then every file is deleted by name and
// every directory removed, deepest first. Prints the time of each phase:
//   files <count>
//   directories <count>
//   create_directories_ms <ms>
//   write_files_ms <ms>
//   delete_ms <ms>
#include <windows.h>

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "bench_writer: %s (error %lu)\n", what, GetLastError());
    ExitProcess(2);
}

double now_ms() {
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

struct entry {
    std::wstring path;
    const unsigned char* data;
    uint64_t size;
};

uint64_t read_le64(const unsigned char* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// The entries of the list, with their full paths below root, and every
// directory that their names contain, parents before children.
void parse_list(const unsigned char* list, uint64_t size, const std::wstring& root, std::vector<entry>& entries,
                std::vector<std::wstring>& directories) {
    uint64_t at = 0;
    for (;;) {
        std::wstring name;
        for (;;) {
            if (at + 2 > size) fail("the list ends inside a name");
            const wchar_t unit = static_cast<wchar_t>(list[at] | (list[at + 1] << 8));
            at += 2;
            if (unit == L'\0') break;
            name.push_back(unit);
        }
        if (name.empty()) return;
        if (at + 8 > size) fail("the list ends inside a size");
        const uint64_t data_size = read_le64(list + at);
        at += 8;
        if (data_size > size - at) fail("the list ends inside a file");
        entries.push_back({root + L"\\" + name, list + at, data_size});
        at += data_size;
        for (size_t separator = name.find(L'\\'); separator != std::wstring::npos;
             separator = name.find(L'\\', separator + 1)) {
            std::wstring directory = root + L"\\" + name.substr(0, separator);
            bool known = false;
            for (const std::wstring& existing : directories) known = known || existing == directory;
            if (!known) directories.push_back(std::move(directory));
        }
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fputs("usage: bench_writer LIST\n", stderr);
        return 2;
    }
    const HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail("cannot open the list");
    LARGE_INTEGER list_size;
    if (!GetFileSizeEx(file, &list_size)) fail("cannot size the list");
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) fail("cannot map the list");
    const auto* const list = static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    if (list == nullptr) fail("cannot map the list");

    wchar_t temp[MAX_PATH + 1];
    const DWORD temp_length = GetTempPathW(MAX_PATH + 1, temp);
    if (temp_length == 0 || temp_length > MAX_PATH) fail("no temporary directory");
    const std::wstring root = std::wstring(temp) + L"bench_writer_" + std::to_wstring(GetCurrentProcessId());

    std::vector<entry> entries;
    std::vector<std::wstring> directories;
    parse_list(list, static_cast<uint64_t>(list_size.QuadPart), root, entries, directories);

    const double start = now_ms();
    if (!CreateDirectoryW(root.c_str(), nullptr)) fail("cannot create the root directory");
    for (const std::wstring& directory : directories) {
        if (!CreateDirectoryW(directory.c_str(), nullptr)) fail("cannot create a directory");
    }
    const double directories_done = now_ms();
    for (const entry& e : entries) {
        const HANDLE out = CreateFileW(e.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (out == INVALID_HANDLE_VALUE) fail("cannot create a file");
        // Single writes stay below 4 GiB; the files here are far smaller.
        for (uint64_t done = 0; done < e.size;) {
            const uint64_t left = e.size - done;
            const DWORD chunk = left < 0x40000000u ? static_cast<DWORD>(left) : 0x40000000u;
            DWORD written = 0;
            if (!WriteFile(out, e.data + done, chunk, &written, nullptr) || written != chunk) fail("cannot write");
            done += chunk;
        }
        CloseHandle(out);
    }
    const double files_done = now_ms();
    for (const entry& e : entries) {
        if (!DeleteFileW(e.path.c_str())) fail("cannot delete a file");
    }
    for (size_t i = directories.size(); i > 0; --i) {
        if (!RemoveDirectoryW(directories[i - 1].c_str())) fail("cannot remove a directory");
    }
    if (!RemoveDirectoryW(root.c_str())) fail("cannot remove the root directory");
    const double deleted = now_ms();

    printf("files %zu\ndirectories %zu\ncreate_directories_ms %.3f\nwrite_files_ms %.3f\ndelete_ms %.3f\n",
           entries.size(), directories.size() + 1, directories_done - start, files_done - directories_done,
           deleted - files_done);
    return 0;
}
