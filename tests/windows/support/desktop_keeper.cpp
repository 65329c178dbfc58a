// Keeps Wine's desktop process running for as long as the tests run.
//   desktop_keeper READY_FILE
// Creates READY_FILE once its hidden window exists, then waits for its end.
//
// Wine starts its desktop process (explorer.exe /desktop) for the first
// window of a session, from the process that makes the window, and the
// desktop keeps that process's standard handles and its Unix standard
// error; it ends about a second after the last other process that uses the
// desktop. Every onefile parent makes a window (for the end of the
// session), so on a quiet moment between tests a test's run started the
// desktop, which then held the test program's output pipes, and CTest
// waited for them while other tests kept the desktop in use: a test that
// had printed OK ran for 30 s, or into CTest's timeout. With this process
// started first, without those handles, the desktop is started once, by
// it, and never ends while a test runs.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    // A message-only window: enough to use the desktop, and not among the
    // top-level windows the end of a session asks and ends.
    const HWND window = CreateWindowExW(0, L"STATIC", L"onefile test desktop keeper", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                        nullptr, nullptr, nullptr);
    if (window == nullptr) return 3;
    CloseHandle(CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    // Ended from the outside (desktop_keeper.sh stop, or the end of the
    // server); after a day by itself, should that fail.
    constexpr UINT hour_ms = 3600 * 1000;
    SetTimer(nullptr, 0, hour_ms, nullptr);
    int hours = 0;
    MSG message;
    while (hours < 24 && GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER) ++hours;
        DispatchMessageW(&message);
    }
    return 0;
}
