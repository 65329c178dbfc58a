// The parent's console control handler.
#pragma once

#include <windows.h>

// Ctrl+C and Ctrl+Break request an interrupt; close, log-off and shut-down
// a closing. Then the handler does not return: the main thread ends the
// run and the process with the run's status (see wait_for_the_run_to_end).
// Other events: FALSE, for the next handler.
BOOL WINAPI console_control_handler(DWORD control_type);

// A TLS callback (see main.cpp): registers the handler while the process
// is being loaded, before any console event can reach it.
void NTAPI register_console_handler_at_load(void* module, DWORD reason, void* reserved);

// Registers the handler unless that is done; false when it cannot be. For
// an entry point without the TLS callback, this is the registration.
bool register_console_handler();

// In the child: the handler is the parent's business. Removes it, or, when
// an interrupt came before the child knew its role, ends the child as the
// system's default handler would (status 0xC000013A).
void release_console_handler_in_child();

// In a cached run in the bootstrap's own process, just before run_code:
// from here on console events reach the application as they reach a plain
// program (its own handlers, or the system's default end), and the handler
// is removed. False when an event came first: the run then ends as
// interrupted (end_run_after_stop), before the application runs.
bool hand_console_events_to_application();
