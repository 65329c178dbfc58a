/*
 * Builds the harness command line and asks Windows for short paths; a failed lookup fails the test
 * but still returns the path unchanged.
 */
#include "paths_test_helpers.h"

#include <gtest/gtest.h>

namespace onefile_test {

std::wstring harness_path() { return program_path(L"paths_harness.exe"); }

process_result run_harness(const std::vector<std::wstring>& arguments, const std::wstring& first_argument,
                           const process_options& options) {
    const std::wstring harness = harness_path();
    std::wstring command_line = first_argument.empty() ? quote_argument(harness) : first_argument;
    for (const auto& argument : arguments) command_line += L" " + quote_argument(argument);
    // The program is passed apart from the command line, so first_argument need not name it.
    return run_process(harness, command_line, options);
}

std::wstring system_short_path(const std::wstring& path) {
    wchar_t buffer[4096];
    const DWORD length = GetShortPathNameW(path.c_str(), buffer, 4096);
    EXPECT_GT(length, 0u) << "no short form for " << narrow(path);
    // For a buffer that is too small, the call returns the size needed, so 4096 or more means no
    // result.
    EXPECT_LT(length, 4096u);
    return length > 0 && length < 4096 ? std::wstring(buffer, length) : path;
}

}    // namespace onefile_test
