#include "errors/message_box.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <atomic>

// Looked up at run time, like every user32 function of the bootstrap: an
// import would load user32 (about 20 ms under Wine) into every start, also
// the many that never show a box.
using message_box_function = int(WINAPI*)(HWND, const wchar_t*, const wchar_t*, UINT);
using process_window_station_function = HWINSTA(WINAPI*)();
using user_object_information_function = BOOL(WINAPI*)(HANDLE, int, void*, DWORD, DWORD*);

// A message of the bootstrap with its system text, and a path of at most a
// few thousand units: a box has room for less anyway.
static constexpr int box_text_capacity = 4096;

template <typename function>
static function look_up(HMODULE module, const char* name) {
    return reinterpret_cast<function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Only the interactive window station, WinSta0, is visible (WSF_VISIBLE);
// a box on any other waits for a click that never comes: a service's
// process would hang instead of ending with its status ("Interacting with
// the user from a service", Win32 documentation).
static bool window_station_visible(HMODULE user32) {
    const auto process_window_station = look_up<process_window_station_function>(user32, "GetProcessWindowStation");
    const auto object_information = look_up<user_object_information_function>(user32, "GetUserObjectInformationW");
    if (process_window_station == nullptr || object_information == nullptr) return false;
    const HWINSTA station = process_window_station();
    if (station == nullptr) return false;
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (!object_information(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return false;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

// The line printed last, without its newline, and whether it is still to
// be shown.
static char kept_line[box_text_capacity];
static std::atomic<bool> line_waiting{false};

static void print_and_keep(const char* format, va_list arguments) {
    // The system C runtime's formatting, like the console's vfprintf
    // (vsnprintf is mingw-w64's own copy, about 20 KB). It leaves a cut
    // line without its terminator.
    _vsnprintf(kept_line, sizeof kept_line, format, arguments);
    kept_line[sizeof kept_line - 1] = '\0';
    fputs(kept_line, stderr);
    const size_t length = strlen(kept_line);
    if (length > 0 && kept_line[length - 1] == '\n') kept_line[length - 1] = '\0';
    line_waiting.store(true);
}

static void show_error_message_box(const char* line) {
    const HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr || !window_station_visible(user32)) return;
    const auto message_box = look_up<message_box_function>(user32, "MessageBoxW");
    if (message_box == nullptr) return;

    // The line came from the C runtime's formatting, in the ANSI code page.
    static wchar_t text[box_text_capacity];
    if (MultiByteToWideChar(CP_ACP, 0, line, -1, text, box_text_capacity) == 0) {
        text[box_text_capacity - 1] = L'\0';
    }
    static wchar_t title[32768];
    const DWORD length = GetModuleFileNameW(nullptr, title, 32768);
    const wchar_t* name = L"";
    if (length > 0 && length < 32768) {
        const wchar_t* const last_separator = wcsrchr(title, L'\\');
        name = last_separator != nullptr ? last_separator + 1 : title;
    }
    // No owner window: the box is a top-level window of its own, in front
    // (MB_SETFOREGROUND), since the process has no window the user could
    // bring up to find it.
    message_box(nullptr, text, name, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// At most once, however many ways the process takes to its end.
static void show_kept_line() {
    if (line_waiting.exchange(false)) show_error_message_box(kept_line);
}

const fatal_message_output message_box_output{print_and_keep, show_kept_line};
