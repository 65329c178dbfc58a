// Every early end of a run: one line on the right stream and status 2, or an
// immediate stop that prints nothing and is never status 0.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace onefile_test {
namespace {

// Runs the harness in a process of its own, since the calls under test end the process. The first
// argument picks the ending; if that call came back, the harness would exit with 91, and with no
// argument at all it exits with 90, so neither can pass for the expected 2.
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

// The same 32 bits twice: as passed to the harness, and as the signed decimal text the message
// must show.
struct code_case {
    DWORD code;
    const char* printed_code;
};

class FatalErrorWithCodeTest : public ::testing::TestWithParam<code_case> {};

TEST_P(FatalErrorWithCodeTest, PrintsMessageCodeAndSystemTextOnStandardError) {
    const DWORD code = GetParam().code;
    // With an empty system text the comparison below could pass without showing that any text was
    // printed.
    ASSERT_FALSE(system_message(code).empty());
    // The code travels as unsigned decimal: 0x80070005 goes out as 2147942405 and must be printed
    // as 2147942405 - 2^32 = -2147024891.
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

struct expand_error_case {
    std::vector<std::wstring> arguments;  // FAULT TEMPLATE [NAME [CODE]]
    // Only the start of the expected line: the case with code 206 stops after "[Error 206] ",
    // where the system's own text follows. Code 0 expects no bracket.
    const char* line;
};

// A template that cannot be expanded is named with the placeholder and why,
// on standard error, with the status of every message.
TEST(FatalExpandError, NamesTheTemplateThePlaceholderAndWhy) {
    const expand_error_case cases[] = {
        {{L"template", LR"(C:\{TEMP}\x)"}, R"(Error, couldn't runtime expand spec 'C:\{TEMP}\x': it does not fit in 4096 units.)"},
        {{L"unknown", LR"({TEMP}\{NOPE})", L"NOPE"},
         R"(Error, couldn't runtime expand spec '{TEMP}\{NOPE}': {NOPE} is no placeholder.)"},
        {{L"no-value", LR"({TEMP}\onefile)", L"TEMP", L"206"},
         R"(Error, couldn't runtime expand spec '{TEMP}\onefile': no value for {TEMP} ([Error 206] )"},
        {{L"no-value", LR"({CACHE_DIR}\x)", L"CACHE_DIR", L"0"},
         R"(Error, couldn't runtime expand spec '{CACHE_DIR}\x': no value for {CACHE_DIR}.)"},
        {{L"too-long", LR"({PROGRAM_DIR}\x)", L"PROGRAM_DIR"},
         R"(Error, couldn't runtime expand spec '{PROGRAM_DIR}\x': the value of {PROGRAM_DIR} does not fit in 4096 units.)"},
    };
    for (const expand_error_case& c : cases) {
        // The harness reads the kind first, so it must precede FAULT and TEMPLATE.
        std::vector<std::wstring> arguments{L"expand"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const process_result result = run_harness(arguments);
        EXPECT_EQ(result.exit_code, 2u) << c.line;
        EXPECT_EQ(result.out, "");
        // Searching backwards from position 0 can match only there, so 0 means the output begins
        // with the line.
        EXPECT_EQ(result.err.rfind(c.line, 0), 0u) << result.err;
        EXPECT_EQ(result.err.back(), '\n');
        // Together with the final newline above, a count of one rules out a line break inside the
        // message.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

TEST(ImmediateStop, PrintsNothingAndIsNeverSuccess) {
    const process_result result = run_harness({L"stop"});
    EXPECT_NE(result.exit_code, 0u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

}    // namespace
}    // namespace onefile_test
