#include "bootstrap/end_session_window.h"

#include <windows.h>

#include <atomic>


// Looked up at run time: importing user32 would load it into the child
// too, where Windows would then stop calling the application's own handler
// for log-off and shut-down.
using default_procedure_function = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
using register_class_function = ATOM(WINAPI*)(const WNDCLASSW*);
using create_window_function = HWND(WINAPI*)(DWORD, const wchar_t*, const wchar_t*, DWORD, int, int, int, int, HWND,
                                             HMENU, HINSTANCE, void*);
using get_message_function = BOOL(WINAPI*)(MSG*, HWND, UINT, UINT);
using dispatch_message_function = LRESULT(WINAPI*)(const MSG*);

static default_procedure_function default_procedure;
// Set once the window exists or the thread has given up.
static HANDLE window_settled;

// Whether the thread has begun to set the window up. Until it has, it only
// waits, and the end of the process may come at any moment; once it has,
// the end waits until the thread has settled.
enum class window_stage : int { waiting, setting_up, not_needed };
static std::atomic<window_stage> stage{window_stage::waiting};
static HANDLE watched_child;
static end_session_action end_session;

// How long the child runs before the window is set up. Its set-up takes
// about 45 ms under Wine (user32, then the first window of the process),
// and a run that ended meanwhile had to wait for it: about 17 ms more for
// each start of a small program, measured with timers in the bootstrap.
static constexpr DWORD window_delay_ms = 100;

static constexpr wchar_t window_class_name[] = L"onefile end-session window";
// A small stack: the thread only turns a message loop.
static constexpr SIZE_T window_thread_stack_size = 64 * 1024;

static LRESULT CALLBACK end_session_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_QUERYENDSESSION:
        // The run does not hold the session up; it cleans up when it ends.
        return TRUE;
    case WM_ENDSESSION:
        // wparam FALSE: the session goes on after all.
        if (wparam == FALSE) return 0;
        // The system may end the process once this returns: it does not.
        end_session();
        return 0;
    default:
        return default_procedure(window, message, wparam, lparam);
    }
}

// GetProcAddress hands every export out as FARPROC; through void* to the
// real signature.
template <typename function>
static function look_up(HMODULE module, const char* name) {
    return reinterpret_cast<function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

static void make_window_and_answer_messages() {
    // Loading user32 here, while the console control handler may run,
    // cannot hang the run: the loader lock is held while user32's C runtime
    // waits for the console's lock, which the handler holds only briefly
    // or, for a closing event, while the main thread ends the run without
    // the loader lock (see console_handler.cpp and end_process).
    const HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr) return;
    default_procedure = look_up<default_procedure_function>(user32, "DefWindowProcW");
    const auto register_class = look_up<register_class_function>(user32, "RegisterClassW");
    const auto create_window = look_up<create_window_function>(user32, "CreateWindowExW");
    const auto get_message = look_up<get_message_function>(user32, "GetMessageW");
    const auto dispatch_message = look_up<dispatch_message_function>(user32, "DispatchMessageW");
    if (default_procedure == nullptr || register_class == nullptr || create_window == nullptr ||
        get_message == nullptr || dispatch_message == nullptr) {
        return;
    }

    WNDCLASSW window_class{};
    window_class.lpfnWndProc = end_session_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = window_class_name;
    if (register_class(&window_class) == 0) return;
    // Top-level (a message-only window gets no session messages), never
    // shown.
    const HWND window = create_window(0, window_class_name, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                      window_class.hInstance, nullptr);
    if (window == nullptr) return;

    SetEvent(window_settled);
    // Sent messages are delivered inside GetMessageW.
    MSG message;
    while (get_message(&message, nullptr, 0, 0) > 0) dispatch_message(&message);
}

static DWORD WINAPI end_session_window_thread(void*) {
    // A child that ends (or a handle that cannot be waited on) within the
    // delay: no window, and nothing to settle.
    window_stage expected = window_stage::waiting;
    if (WaitForSingleObject(watched_child, window_delay_ms) == WAIT_TIMEOUT &&
        stage.compare_exchange_strong(expected, window_stage::setting_up)) {
        make_window_and_answer_messages();
    }
    // Given up (or the loop ended). The thread does not end: under Wine an
    // ending thread runs the C library's thread teardown, which the end of
    // the process must not cut in half (see the header); waiting, it is
    // safe to end.
    SetEvent(window_settled);
    Sleep(INFINITE);
    return 0;
}

void start_end_session_window(HANDLE child, end_session_action on_end_session) {
    watched_child = child;
    end_session = on_end_session;
    window_settled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (window_settled == nullptr) return;
    const HANDLE thread = CreateThread(nullptr, window_thread_stack_size, end_session_window_thread, nullptr,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        SetEvent(window_settled);
        return;
    }
    CloseHandle(thread);
}

void settle_end_session_window(DWORD timeout_ms) {
    window_stage expected = window_stage::waiting;
    // The thread has not begun (or never will): it stays where it waits.
    if (stage.compare_exchange_strong(expected, window_stage::not_needed)) return;
    if (window_settled != nullptr) WaitForSingleObject(window_settled, timeout_ms);
}
