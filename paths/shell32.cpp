#include "paths/shell32.h"

#include <shlobj.h>

using folder_function = HRESULT (WINAPI*)(HWND, int, HANDLE, DWORD, wchar_t*);

// Main thread only.
static folder_function folder_pointer;
// Tried once: a shell32 that could not be loaded is not looked for again.
static bool bind_tried;

bool bind_shell32_functions() {
    if (!bind_tried) {
        bind_tried = true;
        // The module stays loaded for the rest of the process.
        const HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (shell32 != nullptr) {
            // GetProcAddress hands every export out as FARPROC; go through
            // void* to the real signature.
            folder_pointer = reinterpret_cast<folder_function>(
                reinterpret_cast<void*>(GetProcAddress(shell32, "SHGetFolderPathW")));
        }
    }
    return folder_pointer != nullptr;
}

HRESULT get_shell_folder_path(int folder_id, wchar_t folder[MAX_PATH]) {
    bind_shell32_functions();
    return folder_pointer != nullptr ? folder_pointer(nullptr, folder_id, nullptr, SHGFP_TYPE_CURRENT, folder) : E_FAIL;
}
