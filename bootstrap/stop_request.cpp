/*
 * Keeps a stop request as two atomics that only tighten, the earliest child deadline and the
 * highest reason, beside a flag and an event. request_stop writes them; requested_stop,
 * child_grace_left_ms and deletion_retry_ms turn them into the limits for ending the run.
 * wait_for_the_run_to_end goes by its own argument and start time instead. stop_event gives null
 * before prepare_stop_requests and after close_stop_requests.
 */
#include "bootstrap/stop_request.h"

#include <atomic>

#include "bootstrap/process_end.h"
#include "bootstrap/run_state.h"

static constexpr DWORD loads_wait_ms = 200;
static constexpr DWORD loads_poll_ms = 10;

static std::atomic<int> strictest_reason{static_cast<int>(stop_reason::none)};
// When the child's grace ends, in GetTickCount64 units; 0 without a request.
static std::atomic<ULONGLONG> child_deadline{0};
static HANDLE stop_requested_event;
static std::atomic<bool> loads_done{false};

const stop_timing& timing_of(stop_reason reason) {
    return reason == stop_reason::closing ? closing_timing : interrupt_timing;
}

void mark_parent_loads_done() { loads_done.store(true); }

bool parent_loads_done() { return loads_done.load(); }

bool prepare_stop_requests() {
    // Manual reset: every later wait sees it too. Not inheritable.
    stop_requested_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return stop_requested_event != nullptr;
}

void request_stop(stop_reason reason) {
    const ULONGLONG deadline = GetTickCount64() + timing_of(reason).child_grace_ms;
    ULONGLONG current = child_deadline.load();
    // A failed exchange reloads current, so the test runs again on the newer value. An interrupt
    // at 10000 sets 15000; a closing at 11000 lowers it to 13000; an interrupt at 12000 (17000)
    // changes nothing.
    while ((current == 0 || deadline < current) && !child_deadline.compare_exchange_weak(current, deadline)) {
    }
    int strictest = strictest_reason.load();
    while (strictest < static_cast<int>(reason) &&
           !strictest_reason.compare_exchange_weak(strictest, static_cast<int>(reason))) {
    }
    // Comes after the deadline and the reason, so a thread that sees the flag or the event finds
    // both set.
    stop_requested.store(true);
    if (stop_requested_event != nullptr) SetEvent(stop_requested_event);
}

void wait_for_the_run_to_end(stop_reason reason) {
    const ULONGLONG start = GetTickCount64();
    for (DWORD waited = 0; !parent_loads_done() && waited < loads_wait_ms; waited += loads_poll_ms) {
        Sleep(loads_poll_ms);
    }
    if (!parent_loads_done()) end_process(terminated_child_exit_code);
    // Counted from start, so the wait for the loads is part of the 4500 or 9000 ms.
    const ULONGLONG fallback_at = start + timing_of(reason).fallback_ms;
    const ULONGLONG now = GetTickCount64();
    if (now < fallback_at) Sleep(static_cast<DWORD>(fallback_at - now));
    // The main thread is stuck. A child in the run's job ends with the
    // process anyway; one outside it is ended here.
    const HANDLE child = running_child();
    if (child != nullptr) TerminateProcess(child, terminated_child_exit_code);
    end_process(terminated_child_exit_code);
}

void close_stop_requests() {
    const HANDLE event = stop_requested_event;
    stop_requested_event = nullptr;
    if (event != nullptr) CloseHandle(event);
}

stop_reason requested_stop() { return static_cast<stop_reason>(strictest_reason.load()); }

HANDLE stop_event() { return stop_requested_event; }

DWORD child_grace_left_ms() {
    const ULONGLONG deadline = child_deadline.load();
    if (deadline == 0) return INFINITE;
    const ULONGLONG now = GetTickCount64();
    // Compared first, because the unsigned difference would wrap once the deadline has passed.
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

DWORD deletion_retry_ms() {
    const stop_reason reason = requested_stop();
    return reason == stop_reason::none ? normal_end_deletion_retry_ms : timing_of(reason).deletion_retry_ms;
}
