// The main DLL of the test applications. Its run_code reports what it was
// given and what it sees, then does what ONEFILE_PROBE_ACTION asks:
//   (unset)        report and return ONEFILE_PROBE_EXIT (decimal or 0x hex, default 0)
//   sleep:MS       report, sleep MS milliseconds, then return as above
//   hold:NAME      open NAME beside the DLL without delete sharing, start a
//                  detached process that keeps it open for 3 s, then return
// The report goes to standard output, one "key=value" line each; texts are
// written as UTF-8 so tests can compare them exactly.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static void print_utf8_line(const char* key, const wchar_t* value) {
    char buffer[65536];
    const int length = WideCharToMultiByte(CP_UTF8, 0, value, -1, buffer, sizeof buffer, nullptr, nullptr);
    printf("%s=%s\n", key, length > 0 ? buffer : "");
}

static void print_variable(const char* name) {
    wchar_t wide_name[64];
    MultiByteToWideChar(CP_UTF8, 0, name, -1, wide_name, 64);
    static wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(wide_name, value, 32768);
    if (length == 0) {
        printf("%s!absent\n", name);
        return;
    }
    print_utf8_line(name, value);
}

static unsigned long requested_exit_code() {
    const char* const text = getenv("ONEFILE_PROBE_EXIT");
    return text == nullptr ? 0 : strtoul(text, nullptr, 0);
}

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* dll_path) {
    printf("argc=%d\n", argc);
    for (int i = 0; i < argc; ++i) {
        char key[32];
        snprintf(key, sizeof key, "argv[%d]", i);
        print_utf8_line(key, argv[i]);
    }
    print_utf8_line("dll", dll_path);
    wchar_t module[4096];
    GetModuleFileNameW(nullptr, module, 4096);
    print_utf8_line("module", module);
    const char* const variables[] = {"PELORA_ONEFILE_PARENT", "PELORA_ONEFILE_TIME_US", "PELORA_ONEFILE_RANDOM",
                                     "PELORA_ONEFILE_START", "PELORA_ONEFILE_DIRECTORY", "PELORA_ORIGINAL_ARGV0"};
    for (const char* name : variables) print_variable(name);
    printf("pid=%lu\n", GetCurrentProcessId());
    fflush(stdout);

    const char* const action = getenv("ONEFILE_PROBE_ACTION");
    if (action != nullptr && strncmp(action, "sleep:", 6) == 0) {
        Sleep(strtoul(action + 6, nullptr, 10));
    }
    return static_cast<int>(requested_exit_code());
}
