// Stand-in: expands "{HOME}" only, until the full expansion lands.
#include "paths/expand.h"

#include <shlobj.h>
#include <wchar.h>
#include <windows.h>

#include "paths/bounded_string.h"

bool append_shell_folder_path(wchar_t* output, int folder_id, size_t capacity) {
    wchar_t folder[MAX_PATH];
    if (SHGetFolderPathW(nullptr, folder_id, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) return false;
    append_string_bounded(output, folder, capacity);
    return true;
}

bool expand_template_path(wchar_t* output, const wchar_t* spec, size_t capacity) {
    output[0] = L'\0';
    if (wcscmp(spec, L"{HOME}") != 0) return false;
    return append_shell_folder_path(output, CSIDL_PROFILE, capacity);
}
