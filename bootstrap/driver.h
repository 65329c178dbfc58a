// The order of a run. A process started by a user works in parent mode:
// unpack the attached data into a fresh target directory, run the own
// executable again as the child, wait, delete the directory. A process whose
// PELORA_ONEFILE_PARENT names a live process running the same executable is
// that child and works in DLL mode: load the main DLL from the parent's
// target directory and return what its run_code returns.
#pragma once

#include <stdint.h>

// Runs the whole program; the attached data block is given by the caller.
int run_bootstrap(int argc, wchar_t** argv, const unsigned char* attached_data, uint64_t attached_data_size);
