// A DLL that the import probe's main DLL imports by name (import_helper.dll).
// Three builds of it exist: the one packed beside the main DLL, a chained
// one (ONEFILE_CHAINED_HELPER) that imports deep_helper.dll, and a planted
// one (ONEFILE_PLANTED_HELPER) that tests put where the loader must not
// look. The planted one leaves a file named by ONEFILE_PLANTED_MARKER as
// soon as any process loads it, so a test sees a load even when the run
// fails later.
#include <windows.h>

#ifdef ONEFILE_PLANTED_HELPER
static constexpr const char* origin = "planted";
#else
static constexpr const char* origin = "packed";
#endif

#ifdef ONEFILE_CHAINED_HELPER
// The chained build imports deep_helper.dll in its turn.
extern "C" __declspec(dllimport) const char* deep_helper_origin();
extern "C" __declspec(dllexport) const char* import_helper_origin() { return deep_helper_origin(); }
#else
extern "C" __declspec(dllexport) const char* import_helper_origin() { return origin; }
#endif

#ifdef ONEFILE_PLANTED_HELPER
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t marker[4096];
    const DWORD length = GetEnvironmentVariableW(L"ONEFILE_PLANTED_MARKER", marker, 4096);
    if (length > 0 && length < 4096) {
        const HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    return TRUE;
}
#endif
