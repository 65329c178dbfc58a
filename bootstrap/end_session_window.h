// Log-off and shut-down. Windows does not call a console program's handler
// for CTRL_LOGOFF_EVENT and CTRL_SHUTDOWN_EVENT once user32 is loaded
// (SetConsoleCtrlHandler's documentation), and Wine never sends those
// events to console programs; both send WM_QUERYENDSESSION and
// WM_ENDSESSION to top-level windows. So the parent keeps a hidden one.
#pragma once

#include <windows.h>

// Starts a thread of its own that, once the child has run for 100 ms,
// loads user32, makes the window and answers its messages: it allows the
// session to end, and on WM_ENDSESSION calls on_end_session, which requests
// a closing stop and waits for the main thread to end the run (it never
// returns: the system may end the process once the window's procedure
// has). Started once the child runs the
// application: loading user32 holds the loader lock for about 25 ms under
// Wine, and the set-up as a whole takes about 45 ms, which slowed every
// start by 10 to 40 ms while it ran beside the unpacking (the threads the
// parent starts there wait for that lock) and the start of the child; and
// a child that ends within the delay leaves the parent nothing to wait for
// (settle_end_session_window). Until the window exists a log-off reaches
// the console handler on Windows (no user32 yet); under Wine an end of the
// session that comes before finds no window, and the run ends as it would
// have. When the thread, user32 or the window cannot be had, the run goes
// on without.
using end_session_action = void (*)();
void start_end_session_window(HANDLE child, end_session_action on_end_session);

// Called before the process ends. Under Wine the end of a process kills its
// other threads where they stand, and a thread killed while it loads user32
// or makes its first window can take the process down with it (a crash
// instead of the run's status, in about 1 of 80 ends measured so); the
// thread is safe to end while it waits, before its set-up or for messages.
// So this keeps the thread from beginning its set-up, or, when it has
// begun, waits until it has made its window (or given up), at most
// timeout_ms. Returns at once when no thread was started.
void settle_end_session_window(DWORD timeout_ms);
