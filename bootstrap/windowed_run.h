// What a windowed run does differently. The windowed entry point turns it
// on; the console bootstrap never calls make_run_windowed, so none of the
// window code is linked into it and its start stays as it was.
#pragma once

#include <stdint.h>
#include <windows.h>

// The parts of a run that show windows, as functions a console run leaves
// null (see bootstrap/progress_window.h).
struct windowed_run_parts {
    void (*prepare_child_start)(STARTUPINFOW* startup);
    void (*unpacking_started)(uint64_t content_size);
    void (*unpacking_ended)(HANDLE child);
    void (*settle)(DWORD timeout_ms);
};

// Null in a console run.
extern const windowed_run_parts* windowed_run;

// Called first by the windowed entry point: fatal errors go to a message
// box as well as to standard error, and a long unpacking shows its
// progress.
void make_run_windowed();
