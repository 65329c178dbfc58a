// The shell32 function the bootstrap uses, looked up at run time. Importing
// shell32 would make the loader bring it in, with user32, gdi32 and the rest
// of the shell stack, at every process start (about 20 ms under Wine); only
// a path template with {HOME} needs it, and only then does the parent load
// it, at its start ({CACHE_DIR} needs it only where neither the registry nor
// the environment names the folder; see paths/local_app_data.h).
#pragma once

#include <windows.h>

// Loads shell32 and looks the function up, once; later calls return at
// once. The parent does this at its start when its templates need it, so
// that no DLL is loaded later in the run. False when shell32 or the
// function is missing; the function below then fails as it says.
bool bind_shell32_functions();

// SHGetFolderPathW(nullptr, folder_id, nullptr, SHGFP_TYPE_CURRENT, folder);
// E_FAIL when shell32 cannot be loaded.
HRESULT get_shell_folder_path(int folder_id, wchar_t folder[MAX_PATH]);
