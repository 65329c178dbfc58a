#include "paths/shell32.h"

#include <shlobj.h>

// The module stays loaded for the rest of the process; loading it again only
// counts up its references.
static void* shell32_function(const char* name) {
    const HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell32 == nullptr) return nullptr;
    // GetProcAddress hands every export out as FARPROC; go through void* to
    // the real signature.
    return reinterpret_cast<void*>(GetProcAddress(shell32, name));
}

wchar_t** split_command_line(const wchar_t* command_line, int* count) {
    using function = wchar_t** (WINAPI*)(const wchar_t*, int*);
    const auto split = reinterpret_cast<function>(shell32_function("CommandLineToArgvW"));
    return split != nullptr ? split(command_line, count) : nullptr;
}

HRESULT get_shell_folder_path(int folder_id, wchar_t folder[MAX_PATH]) {
    using function = HRESULT (WINAPI*)(HWND, int, HANDLE, DWORD, wchar_t*);
    const auto get = reinterpret_cast<function>(shell32_function("SHGetFolderPathW"));
    return get != nullptr ? get(nullptr, folder_id, nullptr, SHGFP_TYPE_CURRENT, folder) : E_FAIL;
}
