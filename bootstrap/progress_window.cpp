#include "bootstrap/progress_window.h"

#include <windows.h>

#include <wchar.h>

#include <atomic>

#include "payload/file_writers.h"

// user32 and gdi32 are looked up at run time, once the window is due:
// importing them would load both into every start of the executable (about
// 20 ms under Wine), also the many that never show the window.
#define ONEFILE_PROGRESS_USER32(X)                                                                                   \
    X(BeginPaint) X(CreateWindowExW) X(DefWindowProcW) X(DestroyWindow) X(DispatchMessageW) X(DrawTextW)             \
    X(EndPaint) X(FillRect) X(GetClientRect) X(GetMessageW) X(GetSysColorBrush) X(GetSystemMetrics)                  \
    X(InvalidateRect) X(LoadCursorW) X(LoadImageW) X(PostQuitMessage) X(RegisterClassW) X(SetTimer) X(ShowWindow)    \
    X(UpdateWindow) X(WaitForInputIdle)
#define ONEFILE_PROGRESS_GDI32(X) X(BitBlt) X(CreateCompatibleDC) X(DeleteDC) X(GetObjectW) X(SelectObject) X(SetBkMode)

#define ONEFILE_DECLARE_FUNCTION(name) decltype(&::name) name;
static struct {
    ONEFILE_PROGRESS_USER32(ONEFILE_DECLARE_FUNCTION)
    ONEFILE_PROGRESS_GDI32(ONEFILE_DECLARE_FUNCTION)
} api;
#undef ONEFILE_DECLARE_FUNCTION

// The delay before the window shows: a start that has unpacked by then
// (most do) shows nothing.
static constexpr DWORD window_delay_ms = 300;
// How often the bar follows the bytes written, and the window checks
// whether it is done.
static constexpr UINT refresh_ms = 50;
// The longest the window waits, after the unpacking, for the application's
// window (a child that never waits for input has none).
static constexpr ULONGLONG idle_wait_limit_ms = 5000;

static constexpr int plain_width = 360;
static constexpr int plain_height = 96;
static constexpr int margin = 16;
static constexpr int bar_height = 14;
static constexpr int splash_bar_height = 6;

static constexpr wchar_t window_class_name[] = L"onefile progress window";
// Reserved, not committed: painting goes through Wine's graphics driver,
// deeper than the end-session window's bare message loop.
static constexpr SIZE_T thread_stack_size = 256 * 1024;

enum class window_stage : int { waiting, setting_up, not_needed };
static std::atomic<window_stage> stage{window_stage::waiting};
// Set once the unpacking has ended (end_progress_window) or the process is
// about to end (settle_progress_window).
static HANDLE unpacking_done;
// Set once the thread has closed its window or given up.
static HANDLE window_settled;
static std::atomic<HANDLE> idle_child{nullptr};
static std::atomic<bool> close_now{false};
static ULONGLONG unpacking_done_at;
static uint64_t total_bytes;

static wchar_t application_name[MAX_PATH];
static HBITMAP splash;
static BITMAP splash_size;

// The executable's file name without ".exe", as a person knows the program.
static void find_application_name() {
    static wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    if (length == 0 || length >= 32768) return;
    const wchar_t* const separator = wcsrchr(path, L'\\');
    const wchar_t* const name = separator != nullptr ? separator + 1 : path;
    wcsncpy(application_name, name, MAX_PATH - 1);
    wchar_t* const extension = wcsrchr(application_name, L'.');
    if (extension != nullptr && _wcsicmp(extension, L".exe") == 0) *extension = L'\0';
}

template <typename function>
static bool look_up(HMODULE module, const char* name, function* out) {
    *out = reinterpret_cast<function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return *out != nullptr;
}

static bool load_functions() {
    const HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const HMODULE gdi32 = LoadLibraryExW(L"gdi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr || gdi32 == nullptr) return false;
    bool found = true;
#define ONEFILE_LOOK_UP_USER32(name) found = look_up(user32, #name, &api.name) && found;
#define ONEFILE_LOOK_UP_GDI32(name) found = look_up(gdi32, #name, &api.name) && found;
    ONEFILE_PROGRESS_USER32(ONEFILE_LOOK_UP_USER32)
    ONEFILE_PROGRESS_GDI32(ONEFILE_LOOK_UP_GDI32)
#undef ONEFILE_LOOK_UP_USER32
#undef ONEFILE_LOOK_UP_GDI32
    return found;
}

// The part of the bar that is done, in pixels of width.
static int done_width(int width) {
    if (total_bytes == 0) return 0;
    uint64_t written = file_bytes_written();
    if (written > total_bytes) written = total_bytes;
    return static_cast<int>(written * static_cast<uint64_t>(width) / total_bytes);
}

static void paint(HWND window) {
    PAINTSTRUCT paint_info;
    const HDC dc = api.BeginPaint(window, &paint_info);
    RECT client;
    api.GetClientRect(window, &client);
    RECT bar;
    if (splash != nullptr) {
        const HDC image_dc = api.CreateCompatibleDC(dc);
        const HGDIOBJ previous = api.SelectObject(image_dc, splash);
        api.BitBlt(dc, 0, 0, splash_size.bmWidth, splash_size.bmHeight, image_dc, 0, 0, SRCCOPY);
        api.SelectObject(image_dc, previous);
        api.DeleteDC(image_dc);
        // A thin bar along the image's lower edge, over the image.
        bar = {0, client.bottom - splash_bar_height, client.right, client.bottom};
    } else {
        api.FillRect(dc, &client, api.GetSysColorBrush(COLOR_WINDOW));
        RECT text = {margin, margin, client.right - margin, client.bottom - margin - bar_height};
        api.SetBkMode(dc, TRANSPARENT);
        api.DrawTextW(dc, application_name, -1, &text, DT_LEFT | DT_TOP | DT_SINGLELINE | DT_END_ELLIPSIS);
        bar = {margin, client.bottom - margin - bar_height, client.right - margin, client.bottom - margin};
        api.FillRect(dc, &bar, api.GetSysColorBrush(COLOR_BTNFACE));
    }
    RECT done = bar;
    done.right = bar.left + done_width(bar.right - bar.left);
    api.FillRect(dc, &done, api.GetSysColorBrush(COLOR_HIGHLIGHT));
    api.EndPaint(window, &paint_info);
}

// Whether the window has done its part: the unpacking is over and the
// application's window is up (its process waits for input), or there is
// no such process, or it has ended, or it has had its time.
static bool window_done() {
    if (close_now.load()) return true;
    if (WaitForSingleObject(unpacking_done, 0) != WAIT_OBJECT_0) return false;
    const HANDLE child = idle_child.load();
    if (child == nullptr || WaitForSingleObject(child, 0) != WAIT_TIMEOUT) return true;
    if (GetTickCount64() - unpacking_done_at >= idle_wait_limit_ms) return true;
    // WAIT_FAILED: a process without a message queue, which has no window
    // to wait for.
    return api.WaitForInputIdle(child, 0) != WAIT_TIMEOUT;
}

static LRESULT CALLBACK progress_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_PAINT:
        paint(window);
        return 0;
    case WM_TIMER:
        if (window_done()) {
            api.DestroyWindow(window);
        } else {
            api.InvalidateRect(window, nullptr, FALSE);
        }
        return 0;
    case WM_DESTROY:
        api.PostQuitMessage(0);
        return 0;
    default:
        return api.DefWindowProcW(window, message, wparam, lparam);
    }
}

static void show_window_until_done() {
    if (!load_functions()) return;
    find_application_name();
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    // A bitmap resource is the splash; the plain window has none.
    splash = static_cast<HBITMAP>(
        api.LoadImageW(instance, MAKEINTRESOURCEW(splash_bitmap_resource_id), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
    if (splash != nullptr && api.GetObjectW(splash, sizeof splash_size, &splash_size) == 0) splash = nullptr;
    int width = plain_width;
    int height = plain_height;
    if (splash != nullptr) {
        width = splash_size.bmWidth;
        height = splash_size.bmHeight;
    }

    WNDCLASSW window_class{};
    window_class.lpfnWndProc = progress_procedure;
    window_class.hInstance = instance;
    // The system's cursor for "working, but you may go on".
    window_class.hCursor = api.LoadCursorW(nullptr, IDC_APPSTARTING);
    window_class.lpszClassName = window_class_name;
    if (api.RegisterClassW(&window_class) == 0) return;
    // A border around the plain window; the splash is the image alone.
    const DWORD style = WS_POPUP | (splash != nullptr ? 0 : WS_BORDER);
    const int x = (api.GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    const int y = (api.GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    const HWND window =
        api.CreateWindowExW(0, window_class_name, application_name, style, x, y, width, height, nullptr, nullptr,
                            instance, nullptr);
    if (window == nullptr) return;
    api.SetTimer(window, 1, refresh_ms, nullptr);
    // Shown without activation: the application's own window takes the
    // focus when it comes, and nothing typed meanwhile lands here.
    api.ShowWindow(window, SW_SHOWNOACTIVATE);
    api.UpdateWindow(window);
    MSG message;
    while (api.GetMessageW(&message, nullptr, 0, 0) > 0) api.DispatchMessageW(&message);
}

static DWORD WINAPI progress_thread(void*) {
    window_stage expected = window_stage::waiting;
    if (WaitForSingleObject(unpacking_done, window_delay_ms) == WAIT_TIMEOUT &&
        stage.compare_exchange_strong(expected, window_stage::setting_up)) {
        show_window_until_done();
    }
    // The thread does not end: an ending thread runs the C library's
    // thread teardown, which the end of the process must not cut in half
    // under Wine; waiting, it is safe to end.
    SetEvent(window_settled);
    Sleep(INFINITE);
    return 0;
}

void start_progress_window(uint64_t content_size) {
    total_bytes = content_size;
    unpacking_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    window_settled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (unpacking_done == nullptr || window_settled == nullptr) {
        stage.store(window_stage::not_needed);
        return;
    }
    const HANDLE thread = CreateThread(nullptr, thread_stack_size, progress_thread, nullptr,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        stage.store(window_stage::not_needed);
        return;
    }
    CloseHandle(thread);
}

void end_progress_window(HANDLE child) {
    if (unpacking_done == nullptr) return;
    idle_child.store(child);
    unpacking_done_at = GetTickCount64();
    SetEvent(unpacking_done);
}

void settle_progress_window(DWORD timeout_ms) {
    window_stage expected = window_stage::waiting;
    // The thread has not begun (or never will): it stays where it waits.
    if (stage.compare_exchange_strong(expected, window_stage::not_needed)) return;
    if (expected == window_stage::not_needed) return;
    close_now.store(true);
    if (unpacking_done != nullptr) SetEvent(unpacking_done);
    WaitForSingleObject(window_settled, timeout_ms);
}
