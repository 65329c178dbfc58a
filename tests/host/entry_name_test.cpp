// The rules for stored names, on the name checker directly: what it
// accepts (and how it stores it) and why it refuses the rest.

#include <gtest/gtest.h>
#include <string>

#include "block/entry_name.h"

namespace {

// One row serves both outcomes: an empty problem means the name must be accepted and come back as
// stored, otherwise the refusal must contain problem and stored is ignored. The names are
// std::string rather than C strings so that a row can carry a NUL byte inside a name.
struct name_case {
    const char* label;
    std::string given;
    std::string stored;   // UTF-8 of the stored form; empty when refused
    std::string problem;  // part of the refusal
};

class entry_name_test : public testing::TestWithParam<name_case> {};

// An accepted name is compared in full. A refused one is matched by a fragment, so the wording
// around that fragment can change without breaking the rows.
TEST_P(entry_name_test, StoresOrRefuses) {
    const name_case& c = GetParam();
    const entry_name name = make_entry_name(c.given);
    if (c.problem.empty()) {
        EXPECT_EQ(name.problem, std::nullopt);
        EXPECT_EQ(name.text, c.stored);
    } else {
        ASSERT_TRUE(name.problem);
        EXPECT_NE(name.problem->find(c.problem), std::string::npos) << "problem: " << *name.problem;
    }
}

// Each 'a' is one UTF-16 unit, so this is the longest name accepted. One more letter makes 1024
// units; 1022 letters and a surrogate pair make 1022 + 2 = 1024 as well, though that is only 1023
// characters.
const std::string units_1023(1023, 'a');

// The labels become test names, so within a suite they must be unique and hold only letters,
// digits and underscores. COM10 and LPT0 mark the edge of the device rule, as do names that merely
// contain a device name, such as nul_file and xcon.txt.
INSTANTIATE_TEST_SUITE_P(
    Accepted, entry_name_test,
    testing::Values(
        name_case{"Plain", "app.dll", "app.dll", ""},
        name_case{"SlashesBecomeBackslashes", "data/sub/file.txt", R"(data\sub\file.txt)", ""},
        name_case{"BackslashesStay", R"(data\sub\file.txt)", R"(data\sub\file.txt)", ""},
        name_case{"MixedSeparators", R"(a/b\c)", R"(a\b\c)", ""},
        name_case{"LeadingDot", ".config/settings", R"(.config\settings)", ""},
        name_case{"DotsInside", "a..b.tar.gz", "a..b.tar.gz", ""},
        name_case{"DeviceNameLookalikes", "CONSOLE/COM10/LPT0/nul_file/xcon.txt", R"(CONSOLE\COM10\LPT0\nul_file\xcon.txt)", ""},
        name_case{"Accents", "données/été.txt", R"(données\été.txt)", ""},
        name_case{"Cjk", "日本語/ファイル.dat", R"(日本語\ファイル.dat)", ""},
        name_case{"SupplementaryCharacter", "😀.png", "😀.png", ""},
        name_case{"LongestName", units_1023, units_1023, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// Some rows break two rules and so fix which one is reported: C:/x.dll is a drive before it is a
// stray colon. A device is recognised by the part before the first dot, without trailing spaces
// and in either case, so Nul.tar.gz is NUL and "CON .txt" is CON. In the byte rows C0 AF is an
// overlong '/', ED A0 80 encodes the surrogate D800, and F4 90 80 80 is 110000 hex, one past the
// last code point.
INSTANTIATE_TEST_SUITE_P(
    Refused, entry_name_test,
    testing::Values(
        name_case{"Empty", "", "", "is empty"},
        name_case{"TooLong", units_1023 + "a", "", "1024 UTF-16 units"},
        // A supplementary character counts as two UTF-16 units.
        name_case{"TooLongBySurrogatePair", std::string(1022, 'a') + "😀", "", "1024 UTF-16 units"},
        name_case{"AbsoluteSlash", "/etc/passwd", "", "absolute"},
        name_case{"AbsoluteBackslash", R"(\windows\x.dll)", "", "absolute"},
        name_case{"UncPath", R"(\\server\share\x)", "", "absolute"},
        name_case{"Drive", "C:/x.dll", "", "drive"},
        name_case{"DriveRelative", "c:x.dll", "", "drive"},
        name_case{"Colon", "ab:c", "", "':'"},
        name_case{"DriveLetterOnly", "x:", "", "drive"},
        name_case{"AlternateStream", "file.txt:stream", "", "':'"},
        name_case{"Dot", ".", "", "'.' component"},
        name_case{"DotComponent", R"(a\.\b)", "", "'.' component"},
        name_case{"DotDot", "..", "", "'..' component"},
        name_case{"DotDotInside", "a/../b", "", "'..' component"},
        name_case{"DotDotFirst", R"(..\outside.txt)", "", "'..' component"},
        name_case{"DoubleBackslash", R"(a\\b)", "", "empty component"},
        name_case{"DoubleSlash", "a//b", "", "empty component"},
        name_case{"TrailingBackslash", R"(a\)", "", "empty component"},
        name_case{"TrailingSlash", "dir/", "", "empty component"},
        name_case{"ReservedCon", "CON", "", "device 'CON'"},
        name_case{"ReservedWithExtension", "con.txt", "", "device 'CON'"},
        name_case{"ReservedTwoExtensions", "Nul.tar.gz", "", "device 'NUL'"},
        name_case{"ReservedInDirectory", "dir/AUX/file.txt", "", "device 'AUX'"},
        name_case{"ReservedPrn", "prn", "", "device 'PRN'"},
        name_case{"ReservedCom", "COM1", "", "device 'COM1'"},
        name_case{"ReservedLpt", "lpt9.log", "", "device 'LPT9'"},
        name_case{"ReservedSuperscript", "COM¹.txt", "", "device 'COM¹'"},
        name_case{"ReservedWithSpace", "CON .txt", "", "device 'CON'"},
        name_case{"ReservedConsoleBuffer", "conout$", "", "device 'CONOUT$'"},
        name_case{"TrailingDot", "file.", "", "ends in a dot or space"},
        name_case{"TrailingSpace", "file ", "", "ends in a dot or space"},
        name_case{"DirectoryTrailingDot", "dir./x", "", "ends in a dot or space"},
        name_case{"DirectoryTrailingSpace", "dir /x", "", "ends in a dot or space"},
        name_case{"Star", "a*b", "", "does not allow"},
        name_case{"Question", "a?b", "", "does not allow"},
        name_case{"AngleBracket", "a<b", "", "does not allow"},
        name_case{"Pipe", "a|b", "", "does not allow"},
        name_case{"Quote", "a\"b", "", "does not allow"},
        name_case{"ControlCharacter", "a\tb", "", "does not allow"},
        name_case{"Nul", std::string("a\0b", 3), "", "does not allow"},
        name_case{"InvalidByte", "\xff.txt", "", "not valid UTF-8"},
        name_case{"Overlong", "\xc0\xaf", "", "not valid UTF-8"},
        name_case{"EncodedSurrogate", "\xed\xa0\x80.txt", "", "not valid UTF-8"},
        name_case{"Truncated", "\xe6\x97", "", "not valid UTF-8"},
        name_case{"BeyondUnicode", "\xf4\x90\x80\x80", "", "not valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.label); });

// Stored names, as blocks written elsewhere hold them: UTF-16 that no UTF-8
// name makes, and "/", which Windows takes for a separator as it does "\".
struct stored_case {
    const char* label;
    // A hex escape in these literals takes in every hex digit that follows, so the character
    // behind it must not be one; the rows use a dot, another escape or the end.
    std::u16string units;
    const char* problem;  // part of the refusal; null when accepted
};

class stored_name_test : public testing::TestWithParam<stored_case> {};

// Calls check_entry_name directly, without the conversion from UTF-8 and the change of '/' to a
// backslash that make_entry_name adds. Here a null problem, not an empty one, marks acceptance, so
// it is tested before the pointer reaches find.
TEST_P(stored_name_test, IsAcceptedOrRefused) {
    const stored_case& c = GetParam();
    const std::optional<std::string> problem = check_entry_name(c.units);
    if (c.problem == nullptr) {
        EXPECT_EQ(problem, std::nullopt);
    } else {
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find(c.problem), std::string::npos) << "problem: " << *problem;
    }
}

// D83D DE00 is the pair for U+1F600 and passes, while either half alone is refused. A '/' is
// itself no reason to refuse, as lib/x.dll shows, but it has to split components:
// lib/../../evil.dll read as one component would hide its '..'.
INSTANTIATE_TEST_SUITE_P(
    Stored, stored_name_test,
    testing::Values(
        stored_case{"UnpairedHighSurrogate", u"a\xD800.txt", "unpaired surrogate"},
        stored_case{"UnpairedLowSurrogate", u"\xDC00", "unpaired surrogate"},
        stored_case{"HighSurrogateAtTheEnd", u"a\xD83D", "unpaired surrogate"},
        stored_case{"SurrogatePair", u"\xD83D\xDE00.png", nullptr},
        stored_case{"SlashFirst", u"/etc/passwd", "absolute"},
        stored_case{"DotDotBehindSlash", u"lib/../../evil.dll", "'..' component"},
        stored_case{"DotBehindSlash", u"a/./b", "'.' component"},
        stored_case{"DoubleSlash", u"a//b", "empty component"},
        stored_case{"SlashAtTheEnd", u"dir/", "empty component"},
        stored_case{"DeviceBehindSlash", u"dir/nul.txt", "device 'NUL'"},
        stored_case{"TrailingDotBeforeSlash", u"dir./x", "ends in a dot or space"},
        stored_case{"SlashSeparatedName", u"lib/x.dll", nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
