// The console control handler of a parent-mode run. The system calls it on a
// thread of its own while the main thread may be unpacking, starting the
// child or waiting for it.
#pragma once

#include <windows.h>

// Ctrl+C, Ctrl+Break, close, log-off and shut-down stop the main thread's
// work and run the cleanup. Returns FALSE so the system's own handling goes
// on.
BOOL WINAPI console_control_handler(DWORD control_type);
