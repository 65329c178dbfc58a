// Greets everyone named on the command line, after the packed message, and
// exits with the number of names it greeted.
#include <stdio.h>
#include <wchar.h>

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* dll_path) {
    // The packed files sit beside the main DLL.
    wchar_t path[4096];
    swprintf(path, 4096, L"%ls", dll_path);
    wchar_t* const backslash = wcsrchr(path, L'\\');
    if (backslash == nullptr) return -1;
    wcscpy(backslash + 1, L"message.txt");
    FILE* const file = _wfopen(path, L"r");
    if (file == nullptr) return -1;
    char line[256] = "";
    if (fgets(line, sizeof line, file) != nullptr) fputs(line, stdout);
    fclose(file);
    for (int i = 1; i < argc; ++i) printf("Hello, %ls!\n", argv[i]);
    return argc - 1;
}
