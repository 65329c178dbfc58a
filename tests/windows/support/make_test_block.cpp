// Writes attached data blocks the packer rightly refuses to make, for test
// executables built with onefile_add_executable(... BLOCK ...):
//   make_test_block any-dll DLL OUT        DLL as the first entry, unchecked
//   make_test_block damaged DLL OUT        the same and 400 KB of data, with
//                                          a wrong checksum: the decoder
//                                          finds it only after both files
//                                          are written
//   make_test_block cut-inside DLL OUT     the DLL and 5 MB of data, with
//                                          the frame cut 1 MB before its
//                                          end: the decoder fails inside
//                                          the data file, which is large
//                                          enough to go to a writer thread
//   make_test_block bad-name DLL OUT       the DLL under a name that leaves
//                                          the directory ("..\\DLL")
//   make_test_block empty OUT              no entries at all
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include <string>

#include "block_builder.h"
#include "payload/block_format.h"

static std::string read_all(const wchar_t* path) {
    std::string bytes;
    FILE* const file = _wfopen(path, L"rb");
    if (file == nullptr) return bytes;
    char buffer[65536];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
    fclose(file);
    return bytes;
}

// A block whose entry list holds only its end marker.
static int write_empty_block(const wchar_t* path) {
    const std::string block = onefile_test::make_block(onefile_test::make_entry_list({}));
    FILE* const out = _wfopen(path, L"wb");
    if (out == nullptr) return 2;
    fwrite(block.data(), 1, block.size(), out);
    return fclose(out) == 0 ? 0 : 2;
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && wcscmp(argv[1], L"empty") == 0) return write_empty_block(argv[2]);
    if (argc != 4) {
        fprintf(stderr, "usage: make_test_block any-dll|damaged|cut-inside|bad-name DLL OUT | empty OUT\n");
        return 2;
    }
    const std::wstring kind = argv[1];
    const std::string dll = read_all(argv[2]);
    if (dll.empty()) {
        fprintf(stderr, "make_test_block: cannot read %ls\n", argv[2]);
        return 2;
    }
    const wchar_t* const slash = wcsrchr(argv[2], L'\\') ? wcsrchr(argv[2], L'\\') : wcsrchr(argv[2], L'/');
    const std::wstring name = slash != nullptr ? slash + 1 : argv[2];
    std::vector<onefile_test::entry> entries = {{name, dll}};
    const bool cut_inside = kind == L"cut-inside";
    if (kind == L"damaged" || cut_inside) {
        // More than the reader's 128 KiB output buffer, so the frame is
        // decoded in several steps; random, so it is stored as it is.
        std::string data(cut_inside ? 5000000 : 400000, '\0');
        uint32_t x = 7;
        for (char& byte : data) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            byte = static_cast<char>(x);
        }
        entries.emplace_back(L"data.bin", data);
    } else if (kind == L"bad-name") {
        entries[0].first = L"..\\" + name;
    } else if (kind != L"any-dll") {
        return 2;
    }
    std::string block = onefile_test::make_block(onefile_test::make_entry_list(entries), true);
    // The frame ends in its checksum; this flips the checksum's first byte.
    if (kind == L"damaged") block[block.size() - block_tail_size - onefile_test::frame_checksum_size] ^= 0x01;
    if (cut_inside) block.resize(block.size() - block_tail_size - 1000000);
    FILE* const out = _wfopen(argv[3], L"wb");
    if (out == nullptr) return 2;
    fwrite(block.data(), 1, block.size(), out);
    return fclose(out) == 0 ? 0 : 2;
}
