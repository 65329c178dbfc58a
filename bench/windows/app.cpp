// The main DLL of the benchmark executables: run_code returns at once, so a
// run measures the bootstrap alone. With ONEFILE_BENCH_REPORT set it first
// records the memory counters of its process: the child, as the bootstrap
// leaves it before any application code runs.
#include "report.h"

extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t*) {
    report_memory(L"child");
    return 0;
}
