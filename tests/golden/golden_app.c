/* The main DLL of the golden block packed.zoq: run_code and nothing else. */
__declspec(dllexport) int run_code(int argc, unsigned short** argv, const unsigned short* main_dll_path) {
    (void)argv;
    (void)main_dll_path;
    return argc;
}

int __stdcall DllMainCRTStartup(void* instance, unsigned long reason, void* reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return 1;
}
