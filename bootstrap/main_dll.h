// The main DLL: loaded from the target directory at one place for every
// mode, with its imports found beside it and in the system directory, never
// in the current directory, and its run_code called.
#pragma once

#include <windows.h>

// What the main DLL exports: called once with wmain's arguments and the path
// the DLL was loaded from; its result is the exit status.
using run_code_function = int (*)(int argc, wchar_t** argv, const wchar_t* main_dll_path);

// Loads main_dll_path (a file of directory, the target directory) and
// finds run_code. A failure is fatal: "Error, load DLL." with what is
// missing or wrong (bootstrap/load_failure.h), or "Error, DLL entry point
// not found.".
run_code_function load_main_dll(const wchar_t* main_dll_path, const wchar_t* directory);

// For tests only: what loads the DLL in place of LoadLibraryExW with the
// search flags above, so a test program can make the load fail with an
// error Wine cannot produce (a policy's, an antivirus's). No product
// executable calls it.
using main_dll_loader = HMODULE (*)(const wchar_t* main_dll_path);
void replace_main_dll_loader_for_tests(main_dll_loader loader);
