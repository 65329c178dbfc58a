// The shell32 functions the bootstrap uses, looked up when called. Importing
// shell32 would make the loader bring it in, with user32 and the rest of the
// shell stack, at every process start (about 20 ms under Wine); only the
// parent calls these, so the child of every run starts without them.
#pragma once

#include <windows.h>

// CommandLineToArgvW; null when the system cannot split the command line or
// shell32 cannot be loaded.
wchar_t** split_command_line(const wchar_t* command_line, int* count);

// SHGetFolderPathW(nullptr, folder_id, nullptr, SHGFP_TYPE_CURRENT, folder);
// E_FAIL when shell32 cannot be loaded.
HRESULT get_shell_folder_path(int folder_id, wchar_t folder[MAX_PATH]);
