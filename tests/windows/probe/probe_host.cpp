// A plain program around the probe: loads DIRECTORY\probe.dll (its imports
// from beside it and the system directory) and calls run_code with its own
// arguments, as the application would start without onefile. Tests compare
// what the probe reports here with a onefile run of it.
//   probe_host DIRECTORY [ARGUMENT...]
#include <windows.h>

#include <string>

using run_code_function = int (*)(int argc, wchar_t** argv, const wchar_t* main_dll_path);

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 90;
    const std::wstring path = std::wstring(argv[1]) + L"\\probe.dll";
    const HMODULE dll =
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) return 91;
    const auto run_code = reinterpret_cast<run_code_function>(reinterpret_cast<void*>(GetProcAddress(dll, "run_code")));
    if (run_code == nullptr) return 92;
    return run_code(argc, argv, path.c_str());
}
