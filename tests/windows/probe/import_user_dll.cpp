// The main DLL of import_app.exe: it imports import_helper.dll, so the
// system must find that DLL before run_code can start; run_code says which
// build of it was found.
#include <stdio.h>

extern "C" __declspec(dllimport) const char* import_helper_origin();

extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t*) {
    printf("helper=%s\n", import_helper_origin());
    return 0;
}
