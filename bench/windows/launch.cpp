// Starts a program and watches its memory while it runs, as often as the
// system answers: prints the largest pagefile usage (private memory) and
// the peak working set reported for it, and its exit status.
//   bench_launch.exe PROGRAM [ARGUMENTS...]
// prints "peak_private <bytes>", "peak_working_set <bytes>",
// "samples <count>" and "status <exit status>", one per line.
#include <windows.h>

#include <psapi.h>
#include <stdio.h>
#include <wchar.h>

// The own command line behind the first argument, unchanged.
static const wchar_t* program_command_line() {
    const wchar_t* command = GetCommandLineW();
    bool quoted = false;
    while (*command != L'\0' && (quoted || (*command != L' ' && *command != L'\t'))) {
        if (*command == L'"') quoted = !quoted;
        ++command;
    }
    while (*command == L' ' || *command == L'\t') ++command;
    return command;
}

int wmain(int argc, wchar_t**) {
    if (argc < 2) {
        fputs("usage: bench_launch PROGRAM [ARGUMENTS...]\n", stderr);
        return 2;
    }
    static wchar_t command_line[32768];
    wcsncpy(command_line, program_command_line(), 32767);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        fprintf(stderr, "bench_launch: cannot start the program (error %lu)\n", GetLastError());
        return 2;
    }
    CloseHandle(process.hThread);

    unsigned long long peak_private = 0;
    unsigned long long peak_working_set = 0;
    unsigned long long samples = 0;
    for (;;) {
        // Sampled before the exit check, so the last sample is taken while
        // the process still ran.
        PROCESS_MEMORY_COUNTERS_EX counters{};
        counters.cb = sizeof counters;
        if (GetProcessMemoryInfo(process.hProcess, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                 sizeof counters)) {
            if (counters.PagefileUsage > peak_private) peak_private = counters.PagefileUsage;
            if (counters.PeakWorkingSetSize > peak_working_set) peak_working_set = counters.PeakWorkingSetSize;
            ++samples;
        }
        if (WaitForSingleObject(process.hProcess, 0) != WAIT_TIMEOUT) break;
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    printf("peak_private %llu\npeak_working_set %llu\nsamples %llu\nstatus %lu\n", peak_private, peak_working_set,
           samples, static_cast<unsigned long>(status));
    return 0;
}
