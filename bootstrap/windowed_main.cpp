// The entry point of every windowed onefile executable: the Windows GUI
// subsystem, so neither this process nor its child (the same executable)
// gets a console. What a person would read on a console shows in a window
// instead: a fatal error in a message box, a long unpacking in a progress
// window (bootstrap/windowed_run.h).
#include <windows.h>

#include <stdlib.h>

#include "bootstrap/console_handler.h"
#include "bootstrap/driver.h"
#include "bootstrap/windowed_run.h"
#include "payload/own_attached_section.h"
#include "resources/attached_data.h"

// As in the console entry point: registered while the process is loaded.
// A windowed process gets no console events, but one that attaches to a
// console later (AllocConsole in the application) is handled as before.
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK onefile_console_handler_callback =
    register_console_handler_at_load;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    make_run_windowed();
    const unsigned char* attached_data = onefile_attached_data;
    uint64_t attached_data_size = onefile_attached_data_size;
    if (attached_data_size == 0) find_attached_data_section(&attached_data, &attached_data_size);
    // The C runtime splits the command line for a windowed program too.
    return run_bootstrap(__argc, __wargv, attached_data, attached_data_size);
}
