// The entry point of every onefile executable.
#include "bootstrap/driver.h"
#include "resources/attached_data.h"

int wmain(int argc, wchar_t** argv) {
    return run_bootstrap(argc, argv, onefile_attached_data, onefile_attached_data_size);
}
