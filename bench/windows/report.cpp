/*
 * Appends the calling process's memory counters to a report file and gives up silently when the
 * path or file is unusable, so callers carry on either way.
 */
#include "report.h"

#include <windows.h>

#include <psapi.h>
#include <stdio.h>

void report_memory(const wchar_t* label) {
    wchar_t path[4096];
    const DWORD length = GetEnvironmentVariableW(L"ONEFILE_BENCH_REPORT", path, 4096);
    // Zero means unset or empty; for a value too long the call returns the size it needs, without
    // a usable path.
    if (length == 0 || length >= 4096) return;
    FILE* const out = _wfopen(path, L"a");
    if (out == nullptr) return;
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                             sizeof counters)) {
        fwprintf(out, L"%ls %llu %llu %llu\n", label, static_cast<unsigned long long>(counters.PeakWorkingSetSize),
                 static_cast<unsigned long long>(counters.WorkingSetSize),
                 static_cast<unsigned long long>(counters.PagefileUsage));
    } else {
        fwprintf(out, L"%ls error %lu\n", label, GetLastError());
    }
    fclose(out);
}
