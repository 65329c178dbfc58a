#include "bootstrap/run_state.h"
#include "bootstrap/windowed_run.h"

wchar_t target_directory[path_buffer_capacity];
std::atomic<bool> unpacking_started{false};
std::atomic<bool> stop_requested{false};
std::atomic<bool> keep_target_directory{false};
std::atomic<HANDLE> running_child_process{nullptr};
std::atomic<bool> child_released{false};
// Here, not beside make_run_windowed: a console run reads it, and links
// nothing of the window code through it.
const windowed_run_parts* windowed_run = nullptr;
