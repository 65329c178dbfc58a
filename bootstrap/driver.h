// The order of a run. A process started by a user works in parent mode:
// unpack the attached data into a fresh target directory, run the own
// executable again as the child, wait, delete the directory. A process whose
// PELORA_ONEFILE_PARENT names a live process running the same executable is
// that child and works in DLL mode: load the main DLL from the parent's
// target directory and return what its run_code returns. A process that
// the parent started as its child (PELORA_ONEFILE_CHILD) and that cannot
// confirm that parent fails instead of working in parent mode. A cached
// run whose cache is checked or just installed needs no child: the parent
// loads the main DLL from the cache itself and returns what run_code
// returns.
#pragma once

#include <stdint.h>

// Runs the whole program; the attached data block is given by the caller.
// In parent mode it ends the process itself, with the run's status, unless
// the application ran in this process (cached mode): then, as in DLL mode,
// it returns run_code's result.
int run_bootstrap(int argc, wchar_t** argv, const unsigned char* attached_data, uint64_t attached_data_size);

// The same with another target directory template, for test programs that need
// to know the directory's name before the run.
int run_bootstrap_with_directory_template(int argc, wchar_t** argv, const unsigned char* attached_data,
                                      uint64_t attached_data_size, const wchar_t* directory_template);
