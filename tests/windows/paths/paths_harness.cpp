// Runs the paths code as a real program, so tests can choose its first
// argument, its environment and the path it is started through:
//   paths_harness expand TEMPLATE [CAPACITY]  print "true|TEXT" or "false|TEXT"
//                                             (capacity: a path buffer's)
//   paths_harness expand-without-argv0 WHAT TEMPLATE
//                                             expand after removing the first
//                                             argument (WHAT: vector, count or
//                                             element)
//   paths_harness expand-loaded SPEC          expand, then print which of
//                                             shell32 and user32 the process
//                                             has loaded ("shell32=0|1", ...)
//   paths_harness env NAME                    print the variable or "<absent>"
//   paths_harness binary plain-first|resolved-first
//                                             print both own paths, requested
//                                             in that order
//   paths_harness binary-cached FROM TO       request the resolved own path,
//                                             move directory FROM to TO, request
//                                             it again, and print both with a
//                                             fresh computation (exit 93 when
//                                             the move is refused)
// Text goes to standard output as UTF-8.
#include <windows.h>

#include <stdlib.h>
#include <wchar.h>

#include "paths/binary_path.h"
#include "paths/bounded_string.h"
#include "paths/environment.h"
#include "paths/expand.h"

static void print(const wchar_t* text) {
    const int length = static_cast<int>(wcslen(text));
    if (length == 0) return;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    char* const utf8 = static_cast<char*>(malloc(bytes));
    WideCharToMultiByte(CP_UTF8, 0, text, length, utf8, bytes, nullptr, nullptr);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), utf8, bytes, &written, nullptr);
    free(utf8);
}

static void print_line(const wchar_t* label, const wchar_t* text) {
    print(label);
    print(text);
    print(L"\n");
}

static int expand(const wchar_t* path_template, size_t capacity) {
    wchar_t* const output = static_cast<wchar_t*>(malloc(capacity * sizeof(wchar_t)));
    const bool expanded = expand_template_path(output, path_template, capacity, nullptr);
    print_line(expanded ? L"true|" : L"false|", output);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 91;
    const wchar_t* const mode = argv[1];

    if (wcscmp(mode, L"expand") == 0) {
        return expand(argv[2], argc > 3 ? wcstoul(argv[3], nullptr, 10) : path_buffer_capacity);
    }
    if (wcscmp(mode, L"expand-loaded") == 0) {
        expand(argv[2], path_buffer_capacity);
        print_line(L"shell32=", GetModuleHandleW(L"shell32.dll") != nullptr ? L"1" : L"0");
        print_line(L"user32=", GetModuleHandleW(L"user32.dll") != nullptr ? L"1" : L"0");
        return 0;
    }
    if (wcscmp(mode, L"expand-without-argv0") == 0 && argc > 3) {
        const wchar_t* const path_template = argv[3];
        if (wcscmp(argv[2], L"vector") == 0) __wargv = nullptr;
        else if (wcscmp(argv[2], L"count") == 0) __argc = 0;
        else __wargv[0] = nullptr;
        return expand(path_template, path_buffer_capacity);
    }
    if (wcscmp(mode, L"env") == 0) {
        const wchar_t* const value = get_environment_variable_wide(argv[2]);
        print_line(L"", value != nullptr ? value : L"<absent>");
        return 0;
    }
    if (wcscmp(mode, L"binary") == 0) {
        const bool plain_first = wcscmp(argv[2], L"plain-first") == 0;
        const wchar_t* const first = get_binary_filename(!plain_first);
        const wchar_t* const second = get_binary_filename(plain_first);
        print_line(L"plain=", plain_first ? first : second);
        print_line(L"resolved=", plain_first ? second : first);
        return 0;
    }
    if (wcscmp(mode, L"binary-cached") == 0 && argc > 3) {
        const wchar_t* const first = get_binary_filename(true);
        const wchar_t* const first_text = _wcsdup(first);
        if (!MoveFileW(argv[2], argv[3])) return 93;
        const wchar_t* const second = get_binary_filename(true);

        static wchar_t fresh[binary_path_capacity];
        GetModuleFileNameW(nullptr, fresh, binary_path_capacity);
        resolve_final_path(fresh, binary_path_capacity, true);
        make_short_directory_path(fresh, binary_path_capacity);

        print_line(L"first=", first_text);
        print_line(L"second=", second);
        print_line(L"same_buffer=", first == second ? L"yes" : L"no");
        print_line(L"fresh=", fresh);
        return 0;
    }
    return 91;
}
