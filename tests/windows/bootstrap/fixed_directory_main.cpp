// The entry point of onefile executables, for a test program whose target
// directory name is known before it starts: "{TEMP}\onefile_fixed". A test
// creates that directory first, as someone racing the run could, and sees
// that the run refuses it.
#include "bootstrap/driver.h"
#include "resources/attached_data.h"

int wmain(int argc, wchar_t** argv) {
    return run_bootstrap_with_directory_template(argc, argv, onefile_attached_data, onefile_attached_data_size,
                                             L"{TEMP}\\onefile_fixed");
}
