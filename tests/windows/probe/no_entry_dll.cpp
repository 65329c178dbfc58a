// A DLL without run_code, for the "entry point not found" path.
extern "C" __declspec(dllexport) int not_run_code() { return 0; }
