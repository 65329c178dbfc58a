#include "bootstrap/process_end.h"

#include "bootstrap/end_session_window.h"
#include "bootstrap/windowed_run.h"
#include "errors/fatal.h"

// The window's thread settles within about 200 ms under Wine (25 ms for
// user32, the rest for the first window); it is not waited for longer.
static constexpr DWORD window_settle_ms = 1000;

void end_process(DWORD status) {
    settle_end_session_window(window_settle_ms);
    if (windowed_run != nullptr) windowed_run->settle(window_settle_ms);
    // A windowed run shows its fatal error now, once the child is stopped
    // and the directory is gone: nothing waits for the user's click.
    show_fatal_message();
    TerminateProcess(GetCurrentProcess(), status);
    ExitProcess(status);
}
