// Shared by the paths tests: the harness program and the system's own short
// form of a path.
#pragma once

#include <string>
#include <vector>

#include "test_support.h"

namespace onefile_test {

// The exit predicate of an immediate stop: the process ended, not with 0.
inline bool stopped(int exit_code) { return exit_code != 0; }

std::wstring harness_path();

// Runs the harness with the given arguments; its first argument is the
// harness's own path, or first_argument (put on the command line as it is,
// so the test chooses its quoting) when that is not empty.
process_result run_harness(const std::vector<std::wstring>& arguments, const std::wstring& first_argument = L"",
                           const process_options& options = {});

// The short form that GetShortPathNameW gives for an existing path.
std::wstring system_short_path(const std::wstring& path);

}    // namespace onefile_test
