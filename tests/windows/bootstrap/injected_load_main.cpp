// The entry point of onefile executables, for test programs whose load of
// the main DLL fails with the error that ONEFILE_TEST_LOAD_ERROR names
// (decimal), through the bootstrap's one place of that load: a policy's
// 1260 or an antivirus's 225 cannot be had from Wine. Without the variable
// the DLL loads as usual.
#include <windows.h>

#include <stdlib.h>

#include "bootstrap/driver.h"
#include "bootstrap/main_dll.h"
#include "resources/attached_data.h"

static DWORD injected_error;

static HMODULE fail_to_load(const wchar_t*) {
    SetLastError(injected_error);
    return nullptr;
}

int wmain(int argc, wchar_t** argv) {
    wchar_t text[16];
    if (GetEnvironmentVariableW(L"ONEFILE_TEST_LOAD_ERROR", text, 16) - 1u < 15u) {
        injected_error = wcstoul(text, nullptr, 10);
        replace_main_dll_loader_for_tests(fail_to_load);
    }
    return run_bootstrap(argc, argv, onefile_attached_data, onefile_attached_data_size);
}
