// The entry point of every onefile executable.
#include <windows.h>

#include "bootstrap/console_handler.h"
#include "bootstrap/driver.h"
#include "payload/own_attached_section.h"
#include "resources/attached_data.h"

// Called by the loader while it loads the process, before the C runtime
// starts and before any console event can be delivered.
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK onefile_console_handler_callback =
    register_console_handler_at_load;

int wmain(int argc, wchar_t** argv) {
    const unsigned char* attached_data = onefile_attached_data;
    uint64_t attached_data_size = onefile_attached_data_size;
    // The prebuilt bootstrap links no block in: onefile-pack build put it in
    // a section of the image.
    if (attached_data_size == 0) find_attached_data_section(&attached_data, &attached_data_size);
    return run_bootstrap(argc, argv, attached_data, attached_data_size);
}
