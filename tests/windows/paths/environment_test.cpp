// Environment access against the real process environment, and what a
// child started afterwards sees.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>

#include "paths/environment.h"
#include "paths_test_helpers.h"

namespace onefile_test {
namespace {

// Reads a variable with the system call alone.
std::wstring system_value(const wchar_t* name) {
    // The largest value, 32767 units, and its NUL fill this buffer exactly. Being static it keeps
    // 64 KB off the stack, and each call overwrites it, so the text is returned as a copy.
    static wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    // A buffer too small gives the needed size instead of a length, so 32768 or more means no
    // usable text. Absent and empty variables both come back as an empty string here.
    return std::wstring(buffer, length < 32768 ? length : 0);
}

// Takes ownership of a copy the reader returned and frees it once its text is held. A null becomes
// "<null>", so a missing variable shows up as a failed comparison instead of a crash.
std::wstring take(wchar_t* copy) {
    std::wstring text = copy != nullptr ? copy : L"<null>";
    free(copy);
    return text;
}

TEST(EnvironmentTest, SetReadAndUnset) {
    const wchar_t value[] = L"Gr\u00fc\u00dfe \u2211 \U0001D11E =x;";
    set_environment_variable("ONEFILE_TEST_VALUE", value);
    EXPECT_EQ(system_value(L"ONEFILE_TEST_VALUE"), value);

    // Each read is a copy of its own.
    wchar_t* const first = get_environment_variable("ONEFILE_TEST_VALUE");
    wchar_t* const second = get_environment_variable("ONEFILE_TEST_VALUE");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, value);
    EXPECT_STREQ(second, value);
    free(first);
    free(second);
    EXPECT_EQ(take(get_environment_variable_wide(L"ONEFILE_TEST_VALUE")), value);

    unset_environment_variable("ONEFILE_TEST_VALUE");
    EXPECT_EQ(get_environment_variable("ONEFILE_TEST_VALUE"), nullptr);
    // Asked with no buffer, the system counts the NUL too, so even an empty value would give 1.
    // Zero shows the variable is really gone.
    EXPECT_EQ(GetEnvironmentVariableW(L"ONEFILE_TEST_VALUE", nullptr, 0), 0u);
    // Removing what is not there changes nothing.
    unset_environment_variable("ONEFILE_TEST_VALUE");
    EXPECT_EQ(get_environment_variable("ONEFILE_TEST_VALUE"), nullptr);
}

TEST(EnvironmentTest, EmptyReadsAsAbsent) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"ONEFILE_TEST_EMPTY", L""));
    // Present for the system, absent for the bootstrap.
    wchar_t probe[4];
    // A length of 0 fits both an empty and a missing variable, and only the last error tells them
    // apart. It is cleared first so that an older error cannot be mistaken for this call's.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetEnvironmentVariableW(L"ONEFILE_TEST_EMPTY", probe, 4), 0u);
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
    EXPECT_EQ(get_environment_variable("ONEFILE_TEST_EMPTY"), nullptr);
    EXPECT_EQ(get_environment_variable("ONEFILE_TEST_NEVER_SET"), nullptr);
}

class LongValueTest : public ::testing::TestWithParam<size_t> {};

TEST_P(LongValueTest, IsReturnedWhole) {
    std::wstring value(GetParam(), L'\0');
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<wchar_t>(L'a' + i % 26);
    set_environment_variable("ONEFILE_TEST_LONG", value.c_str());
    // The system's own answer is compared first, so a limit of the system skips the test rather
    // than blaming the reader.
    if (system_value(L"ONEFILE_TEST_LONG") != value) {
        GTEST_SKIP() << "the system itself returns " << system_value(L"ONEFILE_TEST_LONG").size() << " of "
                     << value.size() << " characters";
    }
    EXPECT_EQ(take(get_environment_variable("ONEFILE_TEST_LONG")), value);
}

// 32767 is the system's maximum value length.
INSTANTIATE_TEST_SUITE_P(Lengths, LongValueTest, ::testing::Values(size_t{32766}, size_t{32767}));

TEST(EnvironmentTest, NamesUpTo39CharactersWork) {
    const std::string name(39, 'N');
    set_environment_variable(name.c_str(), L"39");
    EXPECT_EQ(system_value(std::wstring(39, L'N').c_str()), L"39");
    EXPECT_EQ(take(get_environment_variable(name.c_str())), L"39");
    unset_environment_variable(name.c_str());
    EXPECT_EQ(get_environment_variable(name.c_str()), nullptr);
}

TEST(EnvironmentTest, NamesOf40CharactersStop) {
    const std::string name(40, 'N');
    // Each stop ends only the child process that EXPECT_EXIT starts, so all three calls get
    // checked.
    EXPECT_EXIT(get_environment_variable(name.c_str()), stopped, "");
    EXPECT_EXIT(set_environment_variable(name.c_str(), L"x"), stopped, "");
    EXPECT_EXIT(unset_environment_variable(name.c_str()), stopped, "");
}

TEST(WidenAsciiTest, WidensWithinTheCapacity) {
    // Five characters and the NUL fill the six units exactly; the sixth character below would need
    // a seventh.
    wchar_t text[6];
    widen_ascii_bounded(text, "Az09_", 6);
    EXPECT_STREQ(text, L"Az09_");
    widen_ascii_bounded(text, "", 1);
    EXPECT_STREQ(text, L"");
    EXPECT_EXIT(widen_ascii_bounded(text, "Az09_!", 6), stopped, "");
}

TEST(EnvironmentTest, ChildSeesWhatWasSetBeforeItStarted) {
    const wchar_t value[] = LR"(C:\dir with spaces\x ü)";
    set_environment_variable("ONEFILE_TEST_CHILD", value);
    // Set first, so that "<absent>" in the child shows the removal reached the environment it
    // inherits.
    set_environment_variable("ONEFILE_TEST_GONE", L"removed before the child starts");
    unset_environment_variable("ONEFILE_TEST_GONE");

    const process_result seen = run_harness({L"env", L"ONEFILE_TEST_CHILD"});
    EXPECT_EQ(seen.exit_code, 0u) << seen.err;
    EXPECT_EQ(seen.out, narrow(value) + "\n");
    EXPECT_EQ(run_harness({L"env", L"ONEFILE_TEST_GONE"}).out, "<absent>\n");
}

}    // namespace
}    // namespace onefile_test
