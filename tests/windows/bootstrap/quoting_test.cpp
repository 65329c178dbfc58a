// Re-quoting of the child's arguments: each argument must come back from the
// system's splitting rules as exactly the same string.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <random>

#include "bootstrap/child_process.h"
#include "test_support.h"

namespace {

// Checks append_quoted_argument from three sides. A table compares what it appends to an empty
// line with the exact text expected. A randomized test joins quoted arguments into a command line
// and lets CommandLineToArgvW take it apart again, so the system's parser is the judge. Two limit
// tests pin the capacity, which counts the whole buffer in wchar_t units, the text already there
// and the NUL included.
struct quoting_case {
    const wchar_t* argument;
    const wchar_t* appended;
};

class QuotingTest : public ::testing::TestWithParam<quoting_case> {};

TEST_P(QuotingTest, AppendsTheQuotedForm) {
    wchar_t line[child_command_line_capacity] = L"";
    append_quoted_argument(line, GetParam().argument, child_command_line_capacity);
    EXPECT_STREQ(line, GetParam().appended);
}

INSTANTIATE_TEST_SUITE_P(Table, QuotingTest,
                         ::testing::Values(quoting_case{LR"(abc)", LR"(abc)"},
                                           quoting_case{LR"(a\b)", LR"(a\b)"},
                                           quoting_case{LR"(a b)", LR"("a b")"},
                                           quoting_case{LR"(a"b)", LR"("a\"b")"},
                                           quoting_case{LR"(a\"b)", LR"("a\\\"b")"},
                                           quoting_case{LR"(a b\)", LR"("a b\\")"},
                                           quoting_case{LR"(a\\b c)", LR"("a\\b c")"},
                                           quoting_case{LR"(\\\)", LR"(\\\)"},
                                           quoting_case{L"a\tb", L"\"a\tb\""},
                                           quoting_case{L"a\nb", L"\"a\nb\""},
                                           quoting_case{L"a\vb", L"\"a\vb\""},
                                           quoting_case{L"a\rb\fc", L"a\rb\fc"},
                                           quoting_case{LR"(C:\Program Files\app.exe)", LR"("C:\Program Files\app.exe")"},
                                           // An empty argument is kept as a pair of quotes.
                                           quoting_case{L"", LR"("")"}));

// Splits line with the system's rules; the first element is the program.
std::vector<std::wstring> split(const std::wstring& line) {
    int count = 0;
    // The array and its strings are one allocation, so the strings are copied out first and a
    // single LocalFree releases everything.
    wchar_t** const parts = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> result(parts, parts + count);
    LocalFree(parts);
    return result;
}

TEST(QuotingRoundTrip, RandomArgumentVectorsSplitBackUnchanged) {
    const uint32_t seed = onefile_test::random_seed();
    SCOPED_TRACE(onefile_test::replay_note(seed));
    std::mt19937 random(seed);
    // Characters that matter to the splitting rules, plus ordinary and
    // non-ASCII ones.
    const std::wstring alphabet = L"ab \t\"\\\\\\\n\v\r\x00e9\x4e2d";
    for (int round = 0; round < 2000; ++round) {
        // One to five arguments of zero to seven characters each, so empty arguments occur too.
        std::vector<std::wstring> arguments(1 + random() % 5);
        std::wstring line = L"prog.exe";
        for (auto& argument : arguments) {
            const size_t length = random() % 8;
            // Three of the alphabet's 13 characters are backslashes, so runs of them before a
            // quote or at an argument's end come up often.
            for (size_t i = 0; i < length; ++i) argument.push_back(alphabet[random() % alphabet.size()]);
            wchar_t quoted[child_command_line_capacity] = L"";
            append_quoted_argument(quoted, argument.c_str(), child_command_line_capacity);
            // The blank between arguments is added here, because each one is quoted into an empty
            // buffer of its own.
            line += L" ";
            line += quoted;
        }
        std::vector<std::wstring> expected = {L"prog.exe"};
        expected.insert(expected.end(), arguments.begin(), arguments.end());
        ASSERT_EQ(split(line), expected) << "round " << round << ": " << onefile_test::narrow(line);
    }
}

TEST(QuotingLimits, LineThatWouldOverflowStopsTheProcess) {
    // The statement runs in a process of its own, so the stop does not end the test program;
    // returning normally would fail the test.
    EXPECT_EXIT(
        {
            wchar_t line[8] = L"abcd";
            append_quoted_argument(line, L"x y", 8);    // needs 5 more units and the NUL
        },
        [](int status) { return status != 0; }, "");
}

// Four units present, five for the quoted x y and one for the NUL make exactly 10.
TEST(QuotingLimits, LineThatFitsExactlyIsKept) {
    wchar_t line[10] = L"abcd";
    append_quoted_argument(line, L"x y", 10);
    EXPECT_STREQ(line, L"abcd\"x y\"");
}

}    // namespace
