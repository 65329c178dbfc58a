// The windowed parent's progress window. A large application takes seconds
// to unpack, and a windowed start shows nothing meanwhile: no console, no
// window of the application yet. So once an unpacking has gone on for
// 300 ms, a small window shows the application's name (or the image packed
// as its splash) and a bar that follows the bytes written. Everything runs
// on a thread of its own that loads user32 and gdi32 only when the window
// is due: a start that is done within the delay loads neither.
#pragma once

#include <stdint.h>
#include <windows.h>

// The splash image, when the executable has one: a bitmap resource of
// this id (onefile-pack build --splash, SPLASH in CMake).
constexpr WORD splash_bitmap_resource_id = 1;

// The parent begins to write the payload; content_size is the entry
// list's length (0 when unknown: the bar then stays empty).
void start_progress_window(uint64_t content_size);

// Every file is written. The window closes once child (the process about
// to run the application; null when there is none yet) first waits for
// input, which is when its own window is up; or when it ends, or 5 s
// after this call, whichever comes first.
void end_progress_window(HANDLE child);

// Before the process ends: closes the window if one is shown, and waits,
// at most timeout_ms, until the thread may safely be ended with the
// process (see bootstrap/end_session_window.h for why that matters under
// Wine). Returns at once when no window was due.
void settle_progress_window(DWORD timeout_ms);
