// Runs a program with an exact command line and reports its full 32-bit
// exit status, which Wine cuts to its low 8 bits on the way to Linux:
//   status_launcher [--temp DIR] [--invisible-station] [--minimized] [--window] APP COMMAND_LINE
// The program shares this one's console and standard handles; once it has
// ended, "status=0x%08lX" follows on standard output. The command line is
// the program's own, so a test can find the program's process by it.
// --temp gives the program DIR as TEMP and TMP (under Wine, a Linux
// program cannot set those for a Windows one: the prefix's values win).
// --invisible-station starts the program on a desktop of a window station
// of its own, which is not the interactive one (no WSF_VISIBLE), as a
// service's programs are started: nothing there can be seen or clicked.
// --minimized starts it as a shortcut set to "Run: Minimized" does
// (STARTF_USESHOWWINDOW, SW_SHOWMINNOACTIVE).
// --window writes "window=1" once the program has a top-level window (a
// onefile parent makes its hidden one for the end of the session a moment
// after its child runs), so a test can end the session once it can arrive.
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

static BOOL CALLBACK find_window_of(HWND window, LPARAM process_id) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != static_cast<DWORD>(process_id)) return TRUE;
    SetLastError(ERROR_SUCCESS);
    return FALSE;
}

static bool has_window(DWORD process_id) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return !EnumWindows(find_window_of, static_cast<LPARAM>(process_id)) && GetLastError() == ERROR_SUCCESS;
}

int wmain(int argc, wchar_t** argv) {
    int first = 1;
    if (argc - first >= 4 && wcscmp(argv[first], L"--temp") == 0) {
        SetEnvironmentVariableW(L"TEMP", argv[first + 1]);
        SetEnvironmentVariableW(L"TMP", argv[first + 1]);
        first += 2;
    }
    bool invisible_station = false;
    if (argc - first >= 3 && wcscmp(argv[first], L"--invisible-station") == 0) {
        invisible_station = true;
        ++first;
    }
    bool minimized = false;
    if (argc - first >= 3 && wcscmp(argv[first], L"--minimized") == 0) {
        minimized = true;
        ++first;
    }
    bool report_window = false;
    if (argc - first >= 3 && wcscmp(argv[first], L"--window") == 0) {
        report_window = true;
        ++first;
    }
    if (argc - first != 2) {
        fputs("usage: status_launcher [--temp DIR] [--invisible-station] [--minimized] [--window] APP COMMAND_LINE\n", stderr);
        return 2;
    }
    static wchar_t command_line[32768];
    wcsncpy(command_line, argv[first + 1], 32767);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (minimized) {
        startup.dwFlags |= STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_SHOWMINNOACTIVE;
    }
    static wchar_t desktop_name[] = L"onefile-invisible\\default";
    if (invisible_station) {
        const HWINSTA station = CreateWindowStationW(L"onefile-invisible", 0, WINSTA_ALL_ACCESS, nullptr);
        const HWINSTA own_station = GetProcessWindowStation();
        if (station == nullptr || !SetProcessWindowStation(station) ||
            CreateDesktopW(L"default", nullptr, nullptr, 0, GENERIC_ALL, nullptr) == nullptr) {
            fprintf(stderr, "status_launcher: cannot make a window station (error %lu)\n", GetLastError());
            return 2;
        }
        SetProcessWindowStation(own_station);
        startup.lpDesktop = desktop_name;
    }
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(argv[first], command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        fprintf(stderr, "status_launcher: cannot start %ls (error %lu)\n", argv[first], GetLastError());
        return 2;
    }
    CloseHandle(process.hThread);
    while (report_window && WaitForSingleObject(process.hProcess, 10) == WAIT_TIMEOUT) {
        if (!has_window(process.dwProcessId)) continue;
        printf("window=1\n");
        fflush(stdout);
        break;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    printf("status=0x%08lX\n", static_cast<unsigned long>(status));
    return 0;
}
