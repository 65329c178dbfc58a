// The one way this process ends once it runs: with a status, at once, after
// the end-session window's thread can safely be cut off.
#pragma once

#include <windows.h>

#include "paths/nt_api.h"

// Exit code a child gets when the cleanup has to end it, and the status of
// a run stopped before its child started: the status of a process ended by
// Ctrl+C, so the parent never reports such a run as success.
constexpr UINT terminated_child_exit_code = static_cast<UINT>(nt_status_control_c_exit);

// Ends the own process at once with status, once the end-session window's
// thread can safely be ended (see end_session_window.h). TerminateProcess
// rather than ExitProcess: ExitProcess takes the loader lock, which another
// thread may hold while it waits for the console's handler lock.
[[noreturn]] void end_process(DWORD status);
