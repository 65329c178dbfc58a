// A windowed application packed into one executable: a window that shows
// the text of message.txt, a file packed beside this DLL.
//
//   windowed.exe [--self-test [--close-after MS] [--status N]]
//
// --self-test checks what a windowed program should find, reports it on
// standard output when the caller gave one, and closes the window by
// itself after MS milliseconds (default 2000): "console window: none" and
// status N (default 0) when the program has no console, as a windowed
// program must not; "console window: present" and status 1 otherwise. It
// also reports how it was started: "show state: S" (the SW_ value its
// first window was asked to take, or "default") and "busy cursor: on" or
// "off" (whether the system shows the busy cursor until its window is up).
#include <windows.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static constexpr wchar_t window_title[] = L"onefile windowed example";
static constexpr wchar_t window_class_name[] = L"onefile windowed example window";
static constexpr UINT_PTR close_timer = 1;

static wchar_t message_text[16384];

// The text of message.txt (UTF-8) beside the DLL.
static void read_message(const wchar_t* dll_path) {
    wchar_t path[32768];
    wcsncpy(path, dll_path, 32767);
    path[32767] = L'\0';
    wchar_t* const separator = wcsrchr(path, L'\\');
    if (separator == nullptr) return;
    wcscpy(separator + 1, L"message.txt");
    const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        wcscpy(message_text, L"(message.txt is missing)");
        return;
    }
    static char bytes[16384];
    DWORD read = 0;
    ReadFile(file, bytes, sizeof bytes - 1, &read, nullptr);
    CloseHandle(file);
    MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(read), message_text, 16383);
}

// Standard output exists only when the caller gave one (a pipe, a file):
// a windowed program has no console to write to.
static void report(const char* line) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(output, line, static_cast<DWORD>(strlen(line)), &written, nullptr);
}

static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        const HDC dc = BeginPaint(window, &paint);
        RECT client;
        GetClientRect(window, &client);
        FillRect(dc, &client, GetSysColorBrush(COLOR_WINDOW));
        InflateRect(&client, -16, -16);
        SetBkMode(dc, TRANSPARENT);
        DrawTextW(dc, message_text, -1, &client, DT_LEFT | DT_TOP | DT_WORDBREAK);
        EndPaint(window, &paint);
        return 0;
    }
    case WM_TIMER:
        if (wparam == close_timer) DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* dll_path) {
    bool self_test = false;
    UINT close_after_ms = 2000;
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        if (wcscmp(argv[i], L"--self-test") == 0) {
            self_test = true;
        } else if (wcscmp(argv[i], L"--close-after") == 0 && i + 1 < argc) {
            close_after_ms = static_cast<UINT>(wcstoul(argv[++i], nullptr, 10));
        } else if (wcscmp(argv[i], L"--status") == 0 && i + 1 < argc) {
            status = static_cast<int>(wcstol(argv[++i], nullptr, 10));
        }
    }
    read_message(dll_path);

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = window_class_name;
    RegisterClassW(&window_class);
    const HWND window = CreateWindowExW(0, window_class_name, window_title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                        CW_USEDEFAULT, 520, 240, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 1;
    // SW_SHOWDEFAULT: the way the user started the program (a shortcut set
    // to start minimized, for one), which the bootstrap passes on.
    ShowWindow(window, SW_SHOWDEFAULT);
    UpdateWindow(window);

    if (self_test) {
        const bool console = GetConsoleWindow() != nullptr;
        report(console ? "console window: present\r\n" : "console window: none\r\n");
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        GetStartupInfoW(&startup);
        char line[64];
        if ((startup.dwFlags & STARTF_USESHOWWINDOW) != 0) {
            wsprintfA(line, "show state: %u\r\n", static_cast<unsigned>(startup.wShowWindow));
            report(line);
        } else {
            report("show state: default\r\n");
        }
        report((startup.dwFlags & STARTF_FORCEONFEEDBACK) != 0 ? "busy cursor: on\r\n" : "busy cursor: off\r\n");
        if (console) status = 1;
        SetTimer(window, close_timer, close_after_ms, nullptr);
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return status;
}
