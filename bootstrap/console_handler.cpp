#include "bootstrap/console_handler.h"

#include "bootstrap/process_end.h"
#include "bootstrap/run_state.h"
#include "bootstrap/stop_request.h"

#include <atomic>

static bool registered;

// Who answers console events: the bootstrap, or (once a cached run has
// handed its process to the application) no longer the bootstrap. A
// handler call that comes first claims the event for the bootstrap, so the
// hand-over and an event cannot both go on: either the run ends as
// interrupted before run_code, or every later event passes this handler by.
enum console_owner : int { bootstrap_owns = 0, application_owns = 1, stop_claimed = 2 };
static std::atomic<int> owner{bootstrap_owns};

// False when the application owns the events: the handler passes them on.
static bool claim_event_for_bootstrap() {
    int expected = bootstrap_owns;
    return owner.compare_exchange_strong(expected, stop_claimed) || expected == stop_claimed;
}

// The system runs this on a thread of its own while it holds the console's
// handler lock. Under Wine, loading a DLL that brings its own C runtime
// (shell32 and user32 bring ucrtbase) holds the loader lock while that
// runtime registers its handler and so waits for the console's lock. A
// handler that then waits for the main thread, or ends the process with
// ExitProcess (which takes the loader lock, as the system's default handler
// does), hangs the process for good: a program that loads shell32 at its
// start hung in 72 of 400 runs interrupted at once, with both threads
// waiting for a lock. So this handler records the request and then waits,
// bounded, while the main thread does the work without the loader lock
// (stop_request.h, cleanup.h); it is registered while the process is being
// loaded, so the default handler never runs in a parent.
BOOL WINAPI console_control_handler(DWORD control_type) {
    // Between a hand-over and the removal of this handler, an event goes to
    // the next handler: the application's own, or the system's default.
    if (!claim_event_for_bootstrap()) return FALSE;
    switch (control_type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        // Never passed on: the system's default handler would end the
        // process in a race with the main thread's cleanup (Wine 8's ends
        // it with status 0).
        request_stop(stop_reason::interrupt);
        wait_for_the_run_to_end(stop_reason::interrupt);
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        request_stop(stop_reason::closing);
        wait_for_the_run_to_end(stop_reason::closing);
    default:
        return FALSE;
    }
}

bool register_console_handler() {
    if (!registered) registered = prepare_stop_requests() && SetConsoleCtrlHandler(console_control_handler, TRUE);
    return registered;
}

void NTAPI register_console_handler_at_load(void*, DWORD reason, void*) {
    // No console event can be delivered yet: the thread that would run the
    // handler needs the loader lock, which the loader holds until the
    // process is loaded.
    if (reason == DLL_PROCESS_ATTACH) register_console_handler();
}

bool hand_console_events_to_application() {
    int expected = bootstrap_owns;
    if (!owner.compare_exchange_strong(expected, application_owns)) return false;
    if (registered) SetConsoleCtrlHandler(console_control_handler, FALSE);
    registered = false;
    return true;
}

void release_console_handler_in_child() {
    if (!registered) return;
    if (stop_requested.load()) end_process(terminated_child_exit_code);
    SetConsoleCtrlHandler(console_control_handler, FALSE);
}
