// Where a onefile start spends its time, one step at a time, each done the
// way the bootstrap does it, in a process of its own (a DLL loads once per
// process, so every measurement needs a fresh one):
//   bench_phases.exe shell32          loads shell32.dll from the system
//                                     directory, then asks it for the
//                                     profile folder ({HOME}) and splits the
//                                     own command line:
//                                       shell32_load_ms, home_ms, split_ms
//   bench_phases.exe start PROGRAM    starts PROGRAM as the parent starts its
//                                     child (inherited standard handles) and
//                                     waits for it:
//                                       create_ms (CreateProcessW returned),
//                                       exit_ms (from then to its exit)
//   bench_phases.exe decode FRAME     decodes a Zstandard frame from memory
//                                     into one 128 KiB buffer, as the
//                                     reader does, and drops the bytes:
//                                       decode_ms, decoded_bytes
#include <windows.h>

#include <shlobj.h>
#include <stdio.h>
#include <wchar.h>
#include <zstd.h>

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "bench_phases: %s (error %lu)\n", what, GetLastError());
    ExitProcess(2);
}

double now_ms() {
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

int measure_shell32() {
    const double start = now_ms();
    const HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell32 == nullptr) fail("cannot load shell32.dll");
    const double loaded = now_ms();

    using get_folder_function = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, wchar_t*);
    const auto get_folder =
        reinterpret_cast<get_folder_function>(reinterpret_cast<void*>(GetProcAddress(shell32, "SHGetFolderPathW")));
    wchar_t home[MAX_PATH];
    if (get_folder == nullptr || get_folder(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, home) != S_OK) {
        fail("SHGetFolderPathW failed");
    }
    const double found = now_ms();

    using split_function = wchar_t**(WINAPI*)(const wchar_t*, int*);
    const auto split =
        reinterpret_cast<split_function>(reinterpret_cast<void*>(GetProcAddress(shell32, "CommandLineToArgvW")));
    int count = 0;
    if (split == nullptr || split(GetCommandLineW(), &count) == nullptr) fail("CommandLineToArgvW failed");
    const double split_done = now_ms();

    printf("shell32_load_ms %.3f\nhome_ms %.3f\nsplit_ms %.3f\n", loaded - start, found - loaded, split_done - found);
    return 0;
}

int measure_start(const wchar_t* program) {
    static wchar_t command_line[32768];
    _snwprintf(command_line, 32767, L"\"%ls\"", program);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    const double start = now_ms();
    if (!CreateProcessW(program, command_line, nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                        &startup, &child)) {
        fail("cannot start the program");
    }
    const double created = now_ms();
    CloseHandle(child.hThread);
    WaitForSingleObject(child.hProcess, INFINITE);
    const double exited = now_ms();
    CloseHandle(child.hProcess);
    printf("create_ms %.3f\nexit_ms %.3f\n", created - start, exited - created);
    return 0;
}

int measure_decode(const wchar_t* frame_path) {
    const HANDLE file = CreateFileW(frame_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail("cannot open the frame");
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) fail("cannot size the frame");
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) fail("cannot map the frame");
    const void* const frame = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (frame == nullptr) fail("cannot map the frame");
    // The attached data sits in the executable's pages, read from the page
    // cache: touched here first so the clock sees decoding alone.
    volatile unsigned char sink = 0;
    for (LONGLONG at = 0; at < size.QuadPart; at += 4096) sink = sink + static_cast<const unsigned char*>(frame)[at];

    constexpr size_t output_capacity = 131072;
    static unsigned char output[output_capacity];
    const double start = now_ms();
    ZSTD_DCtx* const context = ZSTD_createDCtx();
    if (context == nullptr) fail("cannot create the decoder");
    ZSTD_inBuffer input = {frame, static_cast<size_t>(size.QuadPart), 0};
    unsigned long long decoded = 0;
    for (;;) {
        ZSTD_outBuffer out = {output, output_capacity, 0};
        const size_t result = ZSTD_decompressStream(context, &out, &input);
        if (ZSTD_isError(result)) {
            fprintf(stderr, "bench_phases: %s\n", ZSTD_getErrorName(result));
            return 2;
        }
        decoded += out.pos;
        if (result == 0) break;
        if (input.pos == input.size && out.pos < output_capacity) fail("the frame is cut short");
    }
    ZSTD_freeDCtx(context);
    const double done = now_ms();
    printf("decode_ms %.3f\ndecoded_bytes %llu\n", done - start, decoded);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && wcscmp(argv[1], L"shell32") == 0) return measure_shell32();
    if (argc == 3 && wcscmp(argv[1], L"start") == 0) return measure_start(argv[2]);
    if (argc == 3 && wcscmp(argv[1], L"decode") == 0) return measure_decode(argv[2]);
    fputs("usage: bench_phases shell32 | start PROGRAM | decode FRAME\n", stderr);
    return 2;
}
