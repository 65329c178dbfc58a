// Requests to stop a parent-mode run, made by the threads the system calls:
// the console control handler's and the end-session window's. A request is
// recorded and the main thread woken; the main thread does the work (stops
// the child, deletes the target directory, ends the process with the run's
// status), while the requesting thread waits, bounded, for the end
// (wait_for_the_run_to_end).
#pragma once

#include <windows.h>

enum class stop_reason : int {
    none = 0,
    // Ctrl+C or Ctrl+Break: nothing ends the process behind the run's back.
    interrupt = 1,
    // The console is closing, or the user logs off or the system shuts down:
    // the system ends the process a few seconds later (see the timings).
    closing = 2,
};

// Times allowed after a request of each kind. Ctrl+C and Ctrl+Break give the
// child 5 s to end by itself and retry the deletion for 2 s. Windows ends a
// console process about 5 s after CTRL_CLOSE_EVENT (the HandlerRoutine
// documentation) and gives an application about as long for WM_ENDSESSION
// before it ends it at log-off or shut-down (the shutdown changes since
// Windows Vista). So a closing gives the child 2 s, a terminated child
// 0.5 s to go, and the deletion 1 s of retries: done by about 3.5 s. The
// thread that got the event ends the process itself at fallback_ms if the
// main thread has not by then: 4.5 s after a closing, 9 s after an
// interrupt (whose own work may take 7.5 s).
struct stop_timing {
    DWORD child_grace_ms;
    DWORD deletion_retry_ms;
    DWORD fallback_ms;
};
constexpr stop_timing interrupt_timing{5000, 2000, 9000};
constexpr stop_timing closing_timing{2000, 1000, 4500};
constexpr DWORD normal_end_deletion_retry_ms = 2000;    // a run that ends without a request
constexpr DWORD terminated_child_wait_ms = 500;

// Creates the event that wakes the main thread; called once, before the
// console control handler is registered. False when it cannot be made.
bool prepare_stop_requests();

// Closes the event, once no request can come any more (the console
// handler has handed the events to the application).
void close_stop_requests();

// Records a request and wakes the main thread; from any thread, never
// blocks. The child's time runs from the first request; a closing that
// comes after an interrupt shortens what is left of it.
void request_stop(stop_reason reason);

// For the thread that made a request (console control handler, end-session
// window): waits while the main thread ends the run, and never returns, so
// the system does not end the process under the main thread's work (it
// does once a close or end-of-session handler returns) and the thread is
// not cut short in the C library's thread teardown (see
// end_session_window.h). The main thread may still be loading its DLLs,
// and then waiting for the console's handler lock that this thread holds:
// if it has not finished within 200 ms (it takes about 25 ms), nothing is
// written yet and this thread ends the process. If the main thread has not
// ended the run by the reason's fallback time, this thread terminates the
// child and ends the process; the next start removes the directory.
[[noreturn]] void wait_for_the_run_to_end(stop_reason reason);

// The strictest request so far, or none.
stop_reason requested_stop();

// Signalled from the first request on.
HANDLE stop_event();

// Milliseconds the child may still take to end by itself: 0 once the grace
// of the requests so far is over, INFINITE without a request.
DWORD child_grace_left_ms();

// How long a deletion keeps retrying, after the strictest request so far.
DWORD deletion_retry_ms();

const stop_timing& timing_of(stop_reason reason);

// Set by the main thread once it has loaded every DLL it needs: until then
// it may be inside the loader, waiting for the console's handler lock that
// a console control handler holds.
void mark_parent_loads_done();
bool parent_loads_done();
