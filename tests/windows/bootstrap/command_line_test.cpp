// Splitting the own command line: every line must give the arguments the
// system's CommandLineToArgvW gives, which the bootstrap no longer loads.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bootstrap/command_line.h"
#include "test_support.h"

namespace {

using arguments = std::vector<std::wstring>;

arguments split(const std::wstring& line) {
    static wchar_t argument[32768];
    arguments result;
    command_line_cursor cursor{line.c_str(), true};
    while (next_command_line_argument(&cursor, argument, 32768)) result.emplace_back(argument);
    return result;
}

arguments system_split(const std::wstring& line) {
    int count = 0;
    wchar_t** const parts = CommandLineToArgvW(line.c_str(), &count);
    arguments result(parts, parts + count);
    LocalFree(parts);
    return result;
}

struct split_case {
    const wchar_t* line;
    arguments expected;
};

class CommandLineSplitTest : public ::testing::TestWithParam<split_case> {};

TEST_P(CommandLineSplitTest, GivesTheArgumentsTheSystemGives) {
    const split_case& c = GetParam();
    EXPECT_EQ(split(c.line), c.expected);
    EXPECT_EQ(system_split(c.line), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineSplitTest,
    ::testing::Values(
        // The program name: to the first blank or tab, or between quotes,
        // with backslashes and (unquoted) quotes as ordinary characters.
        split_case{LR"(prog.exe)", {LR"(prog.exe)"}},
        split_case{LR"(C:\dir\prog.exe a)", {LR"(C:\dir\prog.exe)", LR"(a)"}},
        split_case{LR"("C:\Program Files\prog.exe" a)", {LR"(C:\Program Files\prog.exe)", LR"(a)"}},
        split_case{LR"("C:\dir\"rest a)", {LR"(C:\dir\)", LR"(rest)", LR"(a)"}},
        split_case{LR"(pro"g a"b c)", {LR"(pro"g)", LR"(ab c)"}},
        split_case{L"prog\ta", {L"prog", L"a"}},
        split_case{LR"( a b)", {LR"()", LR"(a)", LR"(b)"}},
        split_case{LR"("unterminated name)", {LR"(unterminated name)"}},
        // Separators: runs of blanks and tabs, none at the end; nothing else.
        split_case{L"p  a \t b  \t", {L"p", L"a", L"b"}},
        split_case{L"p a\nb\vc\rd\fe", {L"p", L"a\nb\vc\rd\fe"}},
        // Quoted blocks and empty arguments.
        split_case{LR"(p "a b" c)", {LR"(p)", LR"(a b)", LR"(c)"}},
        split_case{LR"(p a" "b)", {LR"(p)", LR"(a b)"}},
        split_case{LR"(p "" b)", {LR"(p)", LR"()", LR"(b)"}},
        split_case{LR"(p "")", {LR"(p)", LR"()"}},
        split_case{LR"(p ")", {LR"(p)", LR"()"}},
        split_case{LR"(p "a b)", {LR"(p)", LR"(a b)"}},
        // Backslashes: literal unless a quote follows.
        split_case{LR"(p a\b a\\b a\)", {LR"(p)", LR"(a\b)", LR"(a\\b)", LR"(a\)"}},
        split_case{LR"(p a\"b)", {LR"(p)", LR"(a"b)"}},
        split_case{LR"(p a\\"b c")", {LR"(p)", LR"(a\b c)"}},
        split_case{LR"(p a\\\"b)", {LR"(p)", LR"(a\"b)"}},
        split_case{LR"(p "a b\\")", {LR"(p)", LR"(a b\)"}},
        split_case{LR"(p "a\" b")", {LR"(p)", LR"(a" b)"}},
        split_case{LR"(p \\\\)", {LR"(p)", LR"(\\\\)"}},
        // A quote right behind a closing one is literal, and the block stays
        // closed.
        split_case{LR"(p "a""b c")", {LR"(p)", LR"(a"b)", LR"(c)"}},
        split_case{LR"(p """a b)", {LR"(p)", LR"("a)", LR"(b)"}},
        split_case{LR"(p """")", {LR"(p)", LR"(")"}},
        split_case{LR"(p """"" a)", {LR"(p)", LR"(")", LR"(a)"}},
        split_case{LR"(p a"""b)", {LR"(p)", LR"(a"b)"}},
        split_case{LR"(p "\"" b)", {LR"(p)", LR"(")", LR"(b)"}},
        split_case{L"p \u00e9\u4e2d \U0001F600", {L"p", L"\u00e9\u4e2d", L"\U0001F600"}}));

TEST(CommandLineSplit, EmptyLineGivesAnEmptyProgramNameAlone) {
    // The system's function reports the module's path here instead; the
    // child's command line replaces the program name either way.
    EXPECT_EQ(split(L""), arguments{L""});
}

TEST(CommandLineSplit, RandomLinesSplitLikeTheSystem) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::wstring alphabet = L"ab \t\"\"\\\\\n\x00e9";
    for (int round = 0; round < 5000; ++round) {
        std::wstring line;
        const size_t length = 1 + random() % 16;
        for (size_t i = 0; i < length; ++i) line.push_back(alphabet[random() % alphabet.size()]);
        ASSERT_EQ(split(line), system_split(line)) << "round " << round << ": " << onefile_test::narrow(line);
    }
}

// Splits line into a buffer of 4 units, which holds an argument of 3.
void split_into_four_units(const wchar_t* line) {
    wchar_t argument[4];
    command_line_cursor cursor{line, true};
    while (next_command_line_argument(&cursor, argument, 4)) {
    }
}

TEST(CommandLineSplit, ArgumentBeyondItsBufferStopsTheProcess) {
    split_into_four_units(L"p abc");
    EXPECT_EXIT(split_into_four_units(L"p abcd"), [](int status) { return status != 0; }, "");
}

}    // namespace
