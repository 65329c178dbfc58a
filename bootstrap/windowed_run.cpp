#include "bootstrap/windowed_run.h"

#include "bootstrap/progress_window.h"
#include "errors/fatal.h"
#include "errors/message_box.h"

// A windowed child starts the way the user started this process: with the
// same show state for its first window (a shortcut set to start minimized),
// and with the busy cursor. The shell shows that cursor from the start of a
// windowed program until the program shows a window or waits for input, or
// for a few seconds (STARTUPINFO's STARTF_FORCEONFEEDBACK); this process
// shows no window in a short start, so the cursor goes to the child and
// ends when the application's window is up. A start asked to show no busy
// cursor (STARTF_FORCEOFFFEEDBACK) passes that on.
static void pass_on_window_start(STARTUPINFOW* startup) {
    STARTUPINFOW own{};
    own.cb = sizeof own;
    GetStartupInfoW(&own);
    if ((own.dwFlags & STARTF_USESHOWWINDOW) != 0) {
        startup->dwFlags |= STARTF_USESHOWWINDOW;
        startup->wShowWindow = own.wShowWindow;
    }
    startup->dwFlags |= (own.dwFlags & STARTF_FORCEOFFFEEDBACK) != 0 ? STARTF_FORCEOFFFEEDBACK : STARTF_FORCEONFEEDBACK;
}

static constexpr windowed_run_parts window_parts{pass_on_window_start, start_progress_window, end_progress_window,
                                                 settle_progress_window};

void make_run_windowed() {
    windowed_run = &window_parts;
    set_fatal_message_output(&message_box_output);
}
