// Runs the payload code on a block read from a file, the way the driver
// does, so tests can watch its messages, exit status and files:
//   payload_harness parent BLOCK TARGET   create TARGET as a run does and
//                                         unpack every entry below it
//   payload_harness into BLOCK TARGET     unpack into TARGET as it is (made
//                                         beforehand, with whatever the test
//                                         put there after the creation)
//   payload_harness dll BLOCK TARGET      stop at the first entry; print its path
//   payload_harness read BLOCK N...       read N bytes at a time; print a
//                                         hex digest line per read
//   payload_harness read-ahead BLOCK N... the same with the decoder thread
//   payload_harness settings BLOCK        read the run settings; print them
// Parent mode decodes on the decoder thread, as the driver does.
#include <windows.h>

#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "paths/bounded_string.h"
#include "payload/attached_data.h"
#include "payload/reader.h"
#include "payload/run_settings.h"
#include "payload/unpack.h"

static unsigned char* load_block(const wchar_t* path, uint64_t* length) {
    const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "harness: cannot open block\n");
        exit(90);
    }
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    // The block ends where a page that cannot be read begins, so a read
    // past its end faults (0xC0000005) instead of going unnoticed.
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const SIZE_T page = system.dwPageSize;
    const SIZE_T pages = (static_cast<SIZE_T>(size.QuadPart) + page - 1) / page;
    unsigned char* const area =
        static_cast<unsigned char*>(VirtualAlloc(nullptr, (pages + 1) * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old_protection = 0;
    if (area == nullptr || !VirtualProtect(area + pages * page, page, PAGE_NOACCESS, &old_protection)) {
        fprintf(stderr, "harness: cannot map block\n");
        exit(90);
    }
    unsigned char* const bytes = area + pages * page - static_cast<SIZE_T>(size.QuadPart);
    DWORD got = 0;
    ReadFile(file, bytes, static_cast<DWORD>(size.QuadPart), &got, nullptr);
    CloseHandle(file);
    *length = static_cast<uint64_t>(size.QuadPart);
    return bytes;
}

static const std::atomic<bool> never_stop{false};

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 91;
    uint64_t length = 0;
    const unsigned char* const block = load_block(argv[2], &length);
    reader_set_input(block, length);

    const bool read_ahead = wcscmp(argv[1], L"read-ahead") == 0;
    if (read_ahead || wcscmp(argv[1], L"read") == 0) {
        check_attached_data_header();
        reader_setup();
        if (read_ahead) reader_decode_in_background();
        for (int i = 3; i < argc; ++i) {
            const uint64_t count = wcstoull(argv[i], nullptr, 10);
            unsigned char* const bytes = static_cast<unsigned char*>(malloc(count + 1));
            read_attached_data(bytes, count);
            // FNV-1a of the bytes read: the test compares it with the same
            // digest of the expected slice.
            uint64_t digest = 14695981039346656037ull;
            for (uint64_t j = 0; j < count; ++j) digest = (digest ^ bytes[j]) * 1099511628211ull;
            printf("%llu %016llx\n", static_cast<unsigned long long>(count), static_cast<unsigned long long>(digest));
            free(bytes);
        }
        return 0;
    }

    if (wcscmp(argv[1], L"settings") == 0) {
        static cached_mode_settings settings;
        const uint64_t size = read_run_settings(&settings, block, length);
        printf("cached=%d size=%llu", settings.cached ? 1 : 0, static_cast<unsigned long long>(size));
        if (settings.cached) {
            printf(" template=%ls hash=", settings.cache_template);
            for (const unsigned char byte : settings.content_hash) printf("%02x", byte);
        }
        printf("\n");
        return 0;
    }

    if (argc < 4) return 91;
    const wchar_t* const target_directory = argv[3];
    static wchar_t main_dll_path[path_buffer_capacity];
    check_attached_data_header();
    reader_setup();
    // "into": as if this run had made TARGET, so the loop takes it as its own.
    std::atomic<bool> directory_created{wcscmp(argv[1], L"into") == 0};
    if (wcscmp(argv[1], L"dll") == 0) {
        unpack_entries(unpack_mode::dll, target_directory, main_dll_path, never_stop, directory_created);
        printf("main_dll=%ls\n", main_dll_path);
        return 0;
    }
    reader_decode_in_background();
    unpack_entries(unpack_mode::parent, target_directory, main_dll_path, never_stop, directory_created);
    reader_finish_frame();
    reader_teardown();
    printf("main_dll=%ls\n", main_dll_path);
    return 0;
}
