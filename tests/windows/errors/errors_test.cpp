// Every early end of a run: one line on the right stream and status 2, or an
// immediate stop that prints nothing and is never status 0.
#include <gtest/gtest.h>

#include "test_support.h"

namespace onefile_test {
namespace {

process_result run_harness(const std::vector<std::wstring>& arguments) {
    const std::wstring harness = program_path(L"errors_harness.exe");
    return run_process(harness, make_command_line(harness, arguments));
}

TEST(FatalError, PrintsTheMessageOnStandardOutput) {
    const process_result result = run_harness({L"fatal", L"Error, couldn't find attached data header."});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "Error, couldn't find attached data header.\n");
    EXPECT_EQ(result.err, "");
}

struct code_case {
    DWORD code;
    const char* printed_code;
};

class FatalErrorWithCodeTest : public ::testing::TestWithParam<code_case> {};

TEST_P(FatalErrorWithCodeTest, PrintsMessageCodeAndSystemTextOnStandardError) {
    const DWORD code = GetParam().code;
    ASSERT_FALSE(system_message(code).empty());
    const process_result result =
        run_harness({L"with-code", L"Error, couldn't launch child", std::to_wstring(code)});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string("Error, couldn't launch child ([Error ") + GetParam().printed_code + "] " +
                              system_message(code) + ")\n");
}

// Codes from 2^31 up are printed as negative numbers.
INSTANTIATE_TEST_SUITE_P(Codes, FatalErrorWithCodeTest,
                         ::testing::Values(code_case{2, "2"}, code_case{5, "5"},
                                           code_case{0x80070005, "-2147024891"}));

TEST(FatalExpandError, NamesTheTemplateAndStopsWithoutStatusTwo) {
    const process_result result = run_harness({L"expand", L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"});
    EXPECT_NE(result.exit_code, 0u);
    EXPECT_NE(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.\n");
}

TEST(ImmediateStop, PrintsNothingAndIsNeverSuccess) {
    const process_result result = run_harness({L"stop"});
    EXPECT_NE(result.exit_code, 0u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

}    // namespace
}    // namespace onefile_test
