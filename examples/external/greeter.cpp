// run_code of a minimal application: prints the packed message file.
#include <stdio.h>
#include <wchar.h>

extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t* dll_path) {
    wchar_t path[4096];
    swprintf(path, 4096, L"%ls", dll_path);
    wchar_t* const slash = wcsrchr(path, L'\\');
    if (slash == nullptr) return 1;
    // Replaces what follows the last backslash: C:\a\app.dll becomes C:\a\message.txt.
    wcscpy(slash + 1, L"message.txt");
    FILE* const file = _wfopen(path, L"r");
    if (file == nullptr) return 1;
    // Stays empty if the file is empty, so nothing is printed; a longer first line is cut to 127
    // bytes.
    char line[128] = "";
    fgets(line, sizeof line, file);
    fclose(file);
    fputs(line, stdout);
    return 0;
}
