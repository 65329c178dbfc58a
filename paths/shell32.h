// The shell32 functions the bootstrap uses, looked up at run time. Importing
// shell32 would make the loader bring it in, with user32 and the rest of the
// shell stack, at every process start (about 20 ms under Wine); only the
// parent calls these, so the child of every run starts without them.
#pragma once

#include <windows.h>

// Loads shell32 and looks both functions up, once; later calls return at
// once. The parent does this at its start, so that no DLL is loaded later
// in the run. False when shell32 or a function is missing; the functions
// below then fail as they say.
bool bind_shell32_functions();

// CommandLineToArgvW; null when the system cannot split the command line or
// shell32 cannot be loaded.
wchar_t** split_command_line(const wchar_t* command_line, int* count);

// SHGetFolderPathW(nullptr, folder_id, nullptr, SHGFP_TYPE_CURRENT, folder);
// E_FAIL when shell32 cannot be loaded.
HRESULT get_shell_folder_path(int folder_id, wchar_t folder[MAX_PATH]);
