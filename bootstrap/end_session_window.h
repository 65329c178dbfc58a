// Log-off and shut-down. Windows does not call a console program's handler
// for CTRL_LOGOFF_EVENT and CTRL_SHUTDOWN_EVENT once user32 is loaded
// (SetConsoleCtrlHandler's documentation), and Wine never sends those
// events to console programs; both send WM_QUERYENDSESSION and
// WM_ENDSESSION to top-level windows. So the parent keeps a hidden one.
#pragma once

#include <windows.h>

// Starts a thread of its own that loads user32, makes the window and
// answers its messages: it allows the session to end, and on WM_ENDSESSION
// requests a closing stop and waits for the main thread to end the run.
// Loading user32 there keeps it off the main thread's start (about 25 ms
// under Wine). When the thread, user32 or the window cannot be had, the run
// goes on without.
void start_end_session_window();

// Waits until the window's thread has made its window (or given up), at
// most timeout_ms. Under Wine the end of a process kills its other threads
// where they stand, and one killed inside the C library's allocator leaves
// its lock taken, so the ending thread hangs for good; the thread is safe
// to end once it waits for messages. Returns at once when no thread was
// started.
void wait_for_end_session_window(DWORD timeout_ms);
