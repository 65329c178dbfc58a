// A small application packed into one executable. The bootstrap unpacks this
// DLL and its data files into a temporary directory, loads the DLL in a child
// process and calls run_code; its result becomes the program's exit status.
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

// Prints a UTF-16 text as UTF-8, which consoles and pipes both handle.
static void print_text(const wchar_t* text) {
    char buffer[8192];
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, nullptr, nullptr) > 0) {
        fputs(buffer, stdout);
    }
}

static void print_variable(const wchar_t* name) {
    wchar_t value[4096];
    const DWORD length = GetEnvironmentVariableW(name, value, 4096);
    print_text(L"  ");
    print_text(name);
    print_text(L" = ");
    print_text(length > 0 && length < 4096 ? value : L"(not set)");
    print_text(L"\n");
}

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* dll_path) {
    print_text(L"Hello from a onefile application!\n");
    print_text(L"Running from: ");
    print_text(dll_path);
    print_text(L"\n");

    printf("Arguments (%d):\n", argc);
    for (int i = 0; i < argc; ++i) {
        printf("  [%d] ", i);
        print_text(argv[i]);
        print_text(L"\n");
    }

    print_text(L"Variables the bootstrap set:\n");
    const wchar_t* const names[] = {L"PELORA_ONEFILE_PARENT", L"PELORA_ONEFILE_TIME_US", L"PELORA_ONEFILE_RANDOM",
                                    L"PELORA_ONEFILE_DIRECTORY", L"PELORA_ORIGINAL_ARGV0"};
    for (const wchar_t* name : names) print_variable(name);

    // Data files travel in the same executable and sit beside the DLL.
    wchar_t data_path[4096];
    wcsncpy(data_path, dll_path, 4095);
    data_path[4095] = L'\0';
    wchar_t* const slash = wcsrchr(data_path, L'\\');
    if (slash == nullptr) return 1;
    wcscpy(slash + 1, L"data\\greeting.txt");
    FILE* const file = _wfopen(data_path, L"r");
    if (file == nullptr) {
        print_text(L"The data file is missing!\n");
        return 1;
    }
    char line[256];
    print_text(L"Data file says: ");
    while (fgets(line, sizeof line, file) != nullptr) fputs(line, stdout);
    fclose(file);
    return 0;
}
