// Runs a program with an exact command line and reports its full 32-bit
// exit status, which Wine cuts to its low 8 bits on the way to Linux:
//   status_launcher [--temp DIR] APP COMMAND_LINE
// The program shares this one's console and standard handles; once it has
// ended, "status=0x%08lX" follows on standard output. The command line is
// the program's own, so a test can find the program's process by it.
// --temp gives the program DIR as TEMP and TMP (under Wine, a Linux
// program cannot set those for a Windows one: the prefix's values win).
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
    int first = 1;
    if (argc == 5 && wcscmp(argv[1], L"--temp") == 0) {
        SetEnvironmentVariableW(L"TEMP", argv[2]);
        SetEnvironmentVariableW(L"TMP", argv[2]);
        first = 3;
    }
    if (argc - first != 2) {
        fputs("usage: status_launcher [--temp DIR] APP COMMAND_LINE\n", stderr);
        return 2;
    }
    static wchar_t command_line[32768];
    wcsncpy(command_line, argv[first + 1], 32767);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(argv[first], command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        fprintf(stderr, "status_launcher: cannot start %ls (error %lu)\n", argv[first], GetLastError());
        return 2;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    printf("status=0x%08lX\n", static_cast<unsigned long>(status));
    return 0;
}
