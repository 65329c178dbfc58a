// What a failed load of the main DLL tells the user. The system's codes
// alone name neither the DLL nor what it lacks ("[Error 126] The specified
// module could not be found." for any import missing anywhere in the
// tree), so the message adds what a user can act on:
//   126 (ERROR_MOD_NOT_FOUND): the first import, of the main DLL or of a
//       DLL beside it that it imports, found neither beside it nor in the
//       system directory;
//   193 (ERROR_BAD_EXE_FORMAT): the first of those DLLs that is not a
//       64-bit Windows DLL;
//   1260 (ERROR_ACCESS_DISABLED_BY_POLICY: software restriction or
//       application control rules, or an antivirus) and 225
//       (ERROR_VIRUS_INFECTED, an antivirus): that code may not run from
//       the directory, and the ways out.
// The message starts with "Error, load DLL." as every load failure does.
#pragma once

#include <windows.h>

#include "errors/fatal.h"

// Reports the failure of loading main_dll_path (a file of directory) with
// error and ends the process with the fatal status.
[[noreturn]] void fatal_load_error(const wchar_t* main_dll_path, const wchar_t* directory, DWORD error);
