// The order of a run. A process started by a user works in parent mode:
// unpack the attached data into a fresh target directory, run the own
// executable again as the child, wait, delete the directory. A process whose
// PELORA_ONEFILE_PARENT names a live process running the same executable is
// that child and works in DLL mode: load the main DLL from the parent's
// target directory and return what its run_code returns.
#pragma once

#include <stdint.h>

// What the main DLL exports: called once with wmain's arguments and the path
// the DLL was loaded from; its result is the exit status.
using run_code_function = int (*)(int argc, wchar_t** argv, const wchar_t* main_dll_path);

// The target directory spec; {PID}, {TIME_US} and {RANDOM} remember their
// values in the environment the child inherits.
constexpr wchar_t target_directory_spec[] = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";

// Runs the whole program; the attached data block is given by the caller.
int run_bootstrap(int argc, wchar_t** argv, const unsigned char* attached_data, uint64_t attached_data_size);

bool parent_runs_same_executable();
void prepare_parent_environment();
void make_target_directory_absolute();
int run_main_dll(int argc, wchar_t** argv);
void publish_child_environment(const wchar_t* argv0);
