#include "bootstrap/main_dll.h"

#include "bootstrap/load_failure.h"
#include "errors/fatal.h"
#include "errors/messages.h"

// The main DLL's own imports are found beside it (the DLL's directory, and
// the target directory added below, the same directory) and in the system
// directory, never in the current directory or on PATH.
static HMODULE load_with_search_flags(const wchar_t* main_dll_path) {
    return LoadLibraryExW(main_dll_path, nullptr,
                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                              LOAD_LIBRARY_SEARCH_SYSTEM32);
}

static main_dll_loader loader = load_with_search_flags;

void replace_main_dll_loader_for_tests(main_dll_loader replacement) { loader = replacement; }

run_code_function load_main_dll(const wchar_t* main_dll_path, const wchar_t* directory) {
    AddDllDirectory(directory);
    if (main_dll_path[0] == L'\0') {
        // The attached data held no entry: there is nothing to load.
        fatal_error_with_code(load_main_dll_message, ERROR_FILE_NOT_FOUND);
    }
    const HMODULE main_dll = loader(main_dll_path);
    if (main_dll == nullptr) fatal_load_error(main_dll_path, directory, GetLastError());
    // GetProcAddress hands every export out as FARPROC; go through void* to
    // the real signature.
    const auto run_code =
        reinterpret_cast<run_code_function>(reinterpret_cast<void*>(GetProcAddress(main_dll, "run_code")));
    if (run_code == nullptr) fatal_error(missing_entry_point_message);
    return run_code;
}
