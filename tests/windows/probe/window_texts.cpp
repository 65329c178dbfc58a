// Prints the texts of a top-level window and of its child windows, one a
// line, for tests that read what a window shows (the text of a message box
// is a child window's, which the X server never sees):
//   window_texts DESKTOP TITLE
// "title=TITLE", then "child=CLASS:TEXT" for each child, of the window on
// the desktop named DESKTOP (of this process's window station); status 1
// when there is no such window.
#include <windows.h>

#include <stdio.h>

static BOOL CALLBACK print_child(HWND child, LPARAM) {
    wchar_t class_name[256];
    wchar_t text[4096];
    if (GetClassNameW(child, class_name, 256) == 0) class_name[0] = L'\0';
    if (GetWindowTextW(child, text, 4096) == 0) text[0] = L'\0';
    char line[8192];
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, line, sizeof line, nullptr, nullptr) > 0) {
        printf("child=%ls:%s\n", class_name, line);
    }
    return TRUE;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        fputs("usage: window_texts DESKTOP TITLE\n", stderr);
        return 2;
    }
    // Windows are found on the calling thread's desktop.
    const HDESK desktop = OpenDesktopW(argv[1], 0, FALSE, DESKTOP_READOBJECTS | DESKTOP_ENUMERATE);
    if (desktop == nullptr || !SetThreadDesktop(desktop)) {
        fprintf(stderr, "window_texts: no desktop %ls (error %lu)\n", argv[1], GetLastError());
        return 2;
    }
    const HWND window = FindWindowW(nullptr, argv[2]);
    if (window == nullptr) return 1;
    printf("title=%ls\n", argv[2]);
    EnumChildWindows(window, print_child, 0);
    return 0;
}
