// The plain install of an application: a program that sits in the
// directory of the application's files, loads the main DLL beside it (the
// one named like the program itself: bench_small.exe loads
// bench_small.dll, its imports from beside it and from the system
// directory) and calls run_code with its own arguments, as an application
// without onefile would start. bench/cached.sh compares a cached onefile
// start with it, one main DLL name per payload.
#include <windows.h>

#include <wchar.h>

using run_code_function = int (*)(int argc, wchar_t** argv, const wchar_t* main_dll_path);

int wmain(int argc, wchar_t** argv) {
    static wchar_t path[4096];
    const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    if (length == 0 || length >= 4096) return 90;
    wchar_t* const last_backslash = wcsrchr(path, L'\\');
    wchar_t* const last_dot = wcsrchr(path, L'.');
    if (last_backslash == nullptr || last_dot == nullptr || last_dot < last_backslash) return 90;
    if (static_cast<size_t>(last_dot - path) + sizeof ".dll" > 4096) return 90;
    wcscpy(last_dot, L".dll");
    const HMODULE dll = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) return 91;
    const auto run_code = reinterpret_cast<run_code_function>(reinterpret_cast<void*>(GetProcAddress(dll, "run_code")));
    if (run_code == nullptr) return 92;
    return run_code(argc, argv, path);
}
