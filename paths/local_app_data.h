// {CACHE_DIR}: the user's local application data folder, found the way the
// shell finds it, without loading shell32. The shell takes the folder of
// FOLDERID_LocalAppData from the registry value "Local AppData" of
// HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders
// (a REG_EXPAND_SZ such as "%USERPROFILE%\AppData\Local"); Windows also
// sets LOCALAPPDATA at log-on from the same value. Asking shell32 instead
// loads it with user32, gdi32 and a dozen more DLLs (about 38 ms of a start
// under Wine), so it is asked only when neither of the two gives an
// absolute local path.
#pragma once

#include <stddef.h>

// Room for a folder's path, its NUL included (the shell's MAX_PATH).
constexpr size_t local_folder_capacity = 260;

// Whether text is a path the cache may live below: a drive letter, ":\"
// and at least one name, no "." or ".." name, no empty name, on the system
// drive or another drive that is there and is not a network drive.
// "\\server\share" and relative paths fail.
bool is_absolute_local_path(const wchar_t* text);

// The choice of the folder from what the two sources hold (null: absent):
// the registry's text with its variables expanded when that is an absolute
// local path, else the variable's value when that is one. Writes the
// folder without a final backslash; false when neither qualifies.
bool choose_local_app_data(const wchar_t* registry_text, const wchar_t* variable_value,
                           wchar_t folder[local_folder_capacity]);

// The folder from the registry or the variable, else from the shell.
// False when none has it.
bool find_local_app_data(wchar_t folder[local_folder_capacity]);
