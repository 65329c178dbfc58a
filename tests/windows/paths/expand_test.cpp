// Template expansion in this process (with death tests for immediate stops) and,
// where the first argument or a child's view matters, through the harness.
#include <gtest/gtest.h>
#include <shlobj.h>

#include <algorithm>
#include <string>

#include "paths/environment.h"
#include "paths/expand.h"
#include "paths/local_app_data.h"
#include "paths_test_helpers.h"

namespace onefile_test {
namespace {

constexpr wchar_t target_template[] = LR"({TEMP}\onefile_{PID}_{TIME_US}_{RANDOM})";
constexpr wchar_t token_alphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr wchar_t guard_unit = 0xFDFD;
constexpr size_t guard_units = 8;

struct expansion {
    bool expanded;
    std::wstring text;
    expand_failure failure;
    // The failing placeholder's name, as the failure points into the path_template.
    std::wstring placeholder;
};

std::wstring variable(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    return std::wstring(buffer, length < 32768 ? length : 0);
}

bool variable_present(const wchar_t* name) {
    SetLastError(ERROR_SUCCESS);
    return GetEnvironmentVariableW(name, nullptr, 0) != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

int64_t system_time() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

std::wstring shell_folder(int folder_id) {
    wchar_t folder[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, folder_id, nullptr, SHGFP_TYPE_CURRENT, folder), S_OK);
    return folder;
}

bool is_token(const std::wstring& text) {
    return text.size() == 11 && text.find_first_not_of(token_alphabet) == std::wstring::npos;
}

// Every test starts like a parent-mode run: no remembered values.
class ExpandTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const wchar_t* name : {L"PELORA_ONEFILE_PARENT", L"PELORA_ONEFILE_START", L"PELORA_ONEFILE_TIME_US",
                                    L"PELORA_ONEFILE_RANDOM"}) {
            SetEnvironmentVariableW(name, nullptr);
        }
    }

    // A temporary directory the test knows; it need not exist. Tests with
    // death tests keep the real one, where the death test keeps its files.
    static void set_temp_directory(const wchar_t* directory) {
        // GetTempPathW takes TMP first, then TEMP.
        SetEnvironmentVariableW(L"TMP", directory);
        SetEnvironmentVariableW(L"TEMP", directory);
    }

    // Expands into a buffer of exactly capacity units, filled with garbage
    // first and followed by guard units that must stay untouched.
    static expansion expand(const std::wstring& path_template, size_t capacity = 4096) {
        std::wstring buffer(capacity + guard_units, guard_unit);
        std::fill(buffer.begin(), buffer.begin() + capacity, L'Z');
        expand_failure failure;
        const bool expanded = expand_template_path(buffer.data(), path_template.c_str(), capacity, &failure);
        for (size_t i = capacity; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], guard_unit) << "written past the buffer";
        const size_t length = buffer.find(L'\0');
        EXPECT_LT(length, capacity) << "output not terminated within its capacity";
        std::wstring placeholder;
        if (!expanded && failure.placeholder != nullptr) {
            EXPECT_GE(failure.placeholder, path_template.c_str());
            EXPECT_LE(failure.placeholder + failure.placeholder_length, path_template.c_str() + path_template.size());
            placeholder.assign(failure.placeholder, failure.placeholder_length);
        }
        return {expanded, buffer.substr(0, length), failure, placeholder};
    }
};

// ---- Structure of a template: literals, names, braces, capacity -------------

struct template_case {
    const wchar_t* temp_directory;
    const wchar_t* path_template;
    size_t capacity;
    bool expanded;
    const wchar_t* text;
    const wchar_t* failing_placeholder = L"";  // its name; empty: a literal, or none
};

class ExpandTemplateTest : public ExpandTest, public ::testing::WithParamInterface<template_case> {};

TEST_P(ExpandTemplateTest, GivesResultAndText) {
    const template_case& c = GetParam();
    SCOPED_TRACE(narrow(c.path_template));
    set_temp_directory(c.temp_directory);
    const expansion result = expand(c.path_template, c.capacity);
    EXPECT_EQ(result.expanded, c.expanded);
    EXPECT_EQ(result.text, c.text);
    if (!c.expanded) EXPECT_EQ(result.placeholder, c.failing_placeholder);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpandTemplateTest, ::testing::Values(
    template_case{LR"(C:\Temp Dir)", L"", 4096, true, L""},
    template_case{LR"(C:\Temp Dir)", L"{TEMP}", 4096, true, LR"(C:\Temp Dir)"},
    template_case{LR"(C:\Temp Dir)", L"{temp}", 4096, true, LR"(C:\Temp Dir)"},
    template_case{LR"(C:\Temp Dir)", L"{Temp}", 4096, true, LR"(C:\Temp Dir)"},
    template_case{LR"(C:\Temp Dir)", LR"({TEMP}\onefile)", 4096, true, LR"(C:\Temp Dir\onefile)"},
    template_case{LR"(X:\)", L"{TEMP}", 4096, true, L"X:"},
    template_case{LR"(X:\)", LR"({TEMP}\sub)", 4096, true, LR"(X:\sub)"},
    // Unknown names fail, keeping what came before.
    template_case{LR"(C:\Temp Dir)", L"ab{NOPE}cd", 4096, false, L"ab", L"NOPE"},
    template_case{LR"(C:\Temp Dir)", L"ab{}cd", 4096, false, L"ab", L""},
    // An unclosed placeholder is dropped; a second brace restarts the name.
    template_case{LR"(C:\Temp Dir)", L"ab{TEMP", 4096, true, L"ab"},
    template_case{LR"(C:\Temp Dir)", L"{xy{TEMP}", 4096, true, LR"(C:\Temp Dir)"},
    // A closing brace that closes nothing is a literal.
    template_case{LR"(C:\Temp Dir)", L"a}b{TEMP}}", 4096, true, LR"(a}bC:\Temp Dir})"},
    // A literal needs room for itself and the NUL; without it the result is
    // false with what fitted.
    template_case{LR"(C:\Temp Dir)", L"abcd", 5, true, L"abcd"},
    template_case{LR"(C:\Temp Dir)", L"abcde", 5, false, L"abcd"},
    template_case{LR"(C:\Temp Dir)", L"", 1, true, L""},
    template_case{LR"(C:\Temp Dir)", L"a", 1, false, L""},
    // "C:\Temp Dir\" and its NUL take 13 units: with 12 the directory does
    // not fit, and the expansion fails naming it, never goes on without it.
    template_case{LR"(C:\Temp Dir)", L"{TEMP}", 13, true, LR"(C:\Temp Dir)"},
    template_case{LR"(C:\Temp Dir)", L"{TEMP}", 12, false, L"", L"TEMP"},
    template_case{LR"(C:\Temp Dir)", L"{TEMP}ab", 12, false, L"", L"TEMP"},
    template_case{LR"(C:\Temp Dir)", LR"(ab\{temp}\x)", 4, false, LR"(ab\)", L"temp"},
    // The removed backslash gives its unit back: "ab" then fits exactly.
    template_case{LR"(C:\Temp Dir)", L"{TEMP}ab", 14, true, LR"(C:\Temp Dirab)"}));

// Which templates make a parent load shell32 at its start: those that
// expand {HOME} or {CACHE_DIR}, read as the expansion reads placeholders.
struct shell_folder_case {
    const wchar_t* path_template;
    bool needs_shell;
};

class ShellFolderTemplateTest : public ::testing::TestWithParam<shell_folder_case> {};

TEST_P(ShellFolderTemplateTest, IsRecognised) {
    EXPECT_EQ(template_needs_shell_folder(GetParam().path_template), GetParam().needs_shell)
        << narrow(GetParam().path_template);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellFolderTemplateTest, ::testing::Values(
    shell_folder_case{target_template, false},
    shell_folder_case{LR"({HOME}pp)", true},
    shell_folder_case{LR"({home}pp)", true},
    shell_folder_case{LR"({CACHE_DIR}\onefilepp)", false},
    shell_folder_case{LR"({CACHE_DIR}\{HOME})", true},
    shell_folder_case{LR"(C:\{HOMEX}\{TEMP})", false},
    shell_folder_case{LR"({{HOME})", true},
    shell_folder_case{LR"({HO{TEMP}ME})", false},
    shell_folder_case{LR"(HOME\CACHE_DIR)", false},
    shell_folder_case{LR"({HOME)", false},
    shell_folder_case{L"", false}));

TEST_F(ExpandTest, OverlongPlaceholderNameIsUnknown) {
    // 1023 characters fit the name buffer; 1024 do not. Neither is a name.
    for (const size_t length : {size_t{1023}, size_t{1024}, size_t{5000}}) {
        const expansion result = expand(L"ab{" + std::wstring(length, L'T') + L"}cd");
        EXPECT_FALSE(result.expanded) << length;
        EXPECT_EQ(result.text, L"ab") << length;
        EXPECT_EQ(result.failure.fault, expand_fault::unknown_placeholder) << length;
        EXPECT_EQ(result.placeholder, std::wstring(length, L'T')) << length;
    }
    const expansion unclosed = expand(L"ab{" + std::wstring(5000, L'T'));
    EXPECT_TRUE(unclosed.expanded);
    EXPECT_EQ(unclosed.text, L"ab");
}

// ---- A temporary directory the system refuses -----------------------------

TEST_F(ExpandTest, TemporaryDirectoryTheSystemRefusesFailsNamingIt) {
    // 314 units: Windows allows such a variable; GetTempPathW refuses it
    // (under Wine with ERROR_FILENAME_EXCED_RANGE).
    const std::wstring long_directory = LR"(C:\)" + std::wstring(311, L't');
    ASSERT_EQ(long_directory.size(), 314u);
    set_temp_directory(long_directory.c_str());
    const expansion result = expand(LR"({TEMP}\onefile_{PID})");
    EXPECT_FALSE(result.expanded);
    EXPECT_EQ(result.text, L"") << "no part of the path_template without its directory";
    EXPECT_EQ(result.placeholder, L"TEMP");
    EXPECT_TRUE(result.failure.fault == expand_fault::no_value || result.failure.fault == expand_fault::value_too_long);
    if (running_under_wine()) {
        EXPECT_EQ(result.failure.fault, expand_fault::no_value);
        EXPECT_EQ(result.failure.error_code, static_cast<uint32_t>(ERROR_FILENAME_EXCED_RANGE));
    }
}

// ---- Placeholder texts that do not fit fail, naming the placeholder ------

struct fit_case {
    const char* label;
    const wchar_t* path_template;
    const wchar_t* variable;    // set to value before expanding, or null
    const wchar_t* value;
};

class PlaceholderFitTest : public ExpandTest, public ::testing::WithParamInterface<fit_case> {
protected:
    void SetUp() override {
        ExpandTest::SetUp();
        if (GetParam().variable != nullptr) SetEnvironmentVariableW(GetParam().variable, GetParam().value);
    }
};

TEST_P(PlaceholderFitTest, FitsExactlyAndFailsOneUnitShort) {
    SCOPED_TRACE(narrow(GetParam().path_template));
    const expansion full = expand(GetParam().path_template);
    ASSERT_TRUE(full.expanded);
    const size_t exact = full.text.size() + 1;

    const expansion fitting = expand(GetParam().path_template, exact);
    EXPECT_TRUE(fitting.expanded);
    EXPECT_EQ(fitting.text, full.text);

    const expansion short_one = expand(GetParam().path_template, exact - 1);
    EXPECT_FALSE(short_one.expanded);
    EXPECT_EQ(short_one.text, L"ab") << "nothing of the value";
    EXPECT_EQ(short_one.failure.fault, expand_fault::value_too_long);
    const std::wstring path_template = GetParam().path_template;
    EXPECT_EQ(short_one.placeholder, path_template.substr(3, path_template.size() - 4));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaceholderFitTest, ::testing::Values(
    fit_case{"pid", L"ab{PID}", L"PELORA_ONEFILE_PARENT", L"4812"},
    fit_case{"own_pid", L"ab{PID}", nullptr, nullptr},
    fit_case{"random", L"ab{RANDOM}", L"PELORA_ONEFILE_RANDOM", L"GorMeGoo-_0"},
    fit_case{"new_random", L"ab{RANDOM}", nullptr, nullptr},
    fit_case{"time_us", L"ab{TIME_US}", L"PELORA_ONEFILE_TIME_US", L"012345"},
    fit_case{"time", L"ab{TIME}", L"PELORA_ONEFILE_START", L"133485408001234567"},
    fit_case{"home", L"ab{HOME}", nullptr, nullptr},
    fit_case{"cache_dir", L"ab{CACHE_DIR}", nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- The target directory template, step by step, in this process and a child

TEST_F(ExpandTest, TargetDirectoryTemplateStepByStepAndInTheChild) {
    set_temp_directory(LR"(C:\Users\user\AppData\Local\Temp\)");
    SetEnvironmentVariableW(L"PELORA_ONEFILE_PARENT", L"4812");

    // Each longer prefix of the template extends the previous text: the values
    // fixed by the first expansion are reused by the later ones.
    struct step {
        const wchar_t* path_template;
        size_t length;
    };
    const step steps[] = {
        {L"{TEMP}", 32},
        {LR"({TEMP}\onefile_)", 41},
        {LR"({TEMP}\onefile_{PID})", 45},
        {LR"({TEMP}\onefile_{PID}_)", 46},
        {LR"({TEMP}\onefile_{PID}_{TIME_US})", 52},
        {LR"({TEMP}\onefile_{PID}_{TIME_US}_)", 53},
        {target_template, 64},
    };
    std::wstring previous;
    for (const step& s : steps) {
        const expansion result = expand(s.path_template);
        ASSERT_TRUE(result.expanded) << narrow(s.path_template);
        EXPECT_EQ(result.text.size(), s.length) << narrow(result.text);
        EXPECT_EQ(result.text.substr(0, previous.size()), previous);
        previous = result.text;
    }

    const std::wstring time_us = variable(L"PELORA_ONEFILE_TIME_US");
    const std::wstring token = variable(L"PELORA_ONEFILE_RANDOM");
    EXPECT_EQ(time_us.size(), 6u);
    EXPECT_TRUE(is_token(token)) << narrow(token);
    EXPECT_EQ(previous, LR"(C:\Users\user\AppData\Local\Temp\onefile_4812_)" + time_us + L"_" + token);
    EXPECT_EQ(variable(L"PELORA_ONEFILE_PARENT"), L"4812");

    // The child inherits the environment and arrives at the same text.
    const process_result child = run_harness({L"expand", target_template});
    EXPECT_EQ(child.exit_code, 0u) << child.err;
    EXPECT_EQ(child.out, "true|" + narrow(previous) + "\n");
}

// ---- {PID} ---------------------------------------------------------------

struct pid_case {
    const char* label;
    const wchar_t* parent;    // null: absent
    const wchar_t* text;      // null: the own process id; "stop": stops
};

class PidTest : public ExpandTest, public ::testing::WithParamInterface<pid_case> {};

TEST_P(PidTest, TakesTheParentOrTheOwnProcessId) {
    const pid_case& c = GetParam();
    if (c.parent != nullptr) SetEnvironmentVariableW(L"PELORA_ONEFILE_PARENT", c.parent);
    if (c.text != nullptr && std::wstring(c.text) == L"stop") {
        EXPECT_EXIT(expand(L"{PID}"), stopped, "");
        return;
    }
    const expansion result = expand(L"{PID}");
    EXPECT_TRUE(result.expanded);
    EXPECT_EQ(result.text, c.text != nullptr ? c.text : std::to_wstring(GetCurrentProcessId()));
}

INSTANTIATE_TEST_SUITE_P(Cases, PidTest, ::testing::Values(
    pid_case{"absent", nullptr, nullptr},
    pid_case{"empty", L"", nullptr},
    pid_case{"digits", L"4812", L"4812"},
    // Only the form a parent writes ("%ld"): no leading zero, ASCII digits
    // alone (the run time's classification would admit others).
    pid_case{"leading_zeros", L"0042", L"stop"},
    pid_case{"arabic_indic_digits", L"\u0664\u0668", L"stop"},
    pid_case{"past_32_bits", L"4294967296", L"stop"},
    pid_case{"letter", L"12a", L"stop"},
    pid_case{"sign", L"-1", L"stop"},
    pid_case{"blank", L" 12", L"stop"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- {TIME_US} and {TIME} --------------------------------------------------

TEST_F(ExpandTest, TimeUsIsSixDigitsOfTheCurrentSecondAndStaysFixed) {
    const int64_t before = system_time();
    const expansion first = expand(L"{TIME_US}");
    const int64_t after = system_time();
    ASSERT_TRUE(first.expanded);
    ASSERT_EQ(first.text.size(), 6u) << narrow(first.text);
    EXPECT_EQ(first.text.find_first_not_of(L"0123456789"), std::wstring::npos) << narrow(first.text);
    EXPECT_EQ(variable(L"PELORA_ONEFILE_TIME_US"), first.text);
    EXPECT_FALSE(variable_present(L"PELORA_ONEFILE_START"));
    // Within one second the microseconds only grow.
    if (before / 10000000 == after / 10000000) {
        const long micro = std::stol(first.text);
        EXPECT_GE(micro, (before / 10) % 1000000);
        EXPECT_LE(micro, (after / 10) % 1000000);
    }

    EXPECT_EQ(expand(L"{TIME_US}_{time_us}").text, first.text + L"_" + first.text);
    const process_result child = run_harness({L"expand", L"{TIME_US}"});
    EXPECT_EQ(child.out, "true|" + narrow(first.text) + "\n");
}

TEST_F(ExpandTest, TimeIsStoredInStartAndStaysFixed) {
    const int64_t before = system_time();
    const expansion first = expand(L"{TIME}");
    const int64_t after = system_time();
    ASSERT_TRUE(first.expanded);
    ASSERT_EQ(first.text.find_first_not_of(L"0123456789"), std::wstring::npos) << narrow(first.text);
    const long long value = std::stoll(first.text);
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
    EXPECT_EQ(variable(L"PELORA_ONEFILE_START"), first.text);
    EXPECT_FALSE(variable_present(L"PELORA_ONEFILE_TIME"));
    EXPECT_FALSE(variable_present(L"PELORA_ONEFILE_TIME_US"));
    EXPECT_EQ(expand(L"{TIME}").text, first.text);
}

// A remembered value is used only in the form the expansion writes; anything
// else (a path part such as "x\..\elsewhere" above all) is replaced by a
// fresh value, as if it were absent.
struct remembered_case {
    const char* label;
    const wchar_t* variable;
    const wchar_t* placeholder;
    const wchar_t* stored;
    bool used;
};

class RememberedValueTest : public ExpandTest, public ::testing::WithParamInterface<remembered_case> {};

TEST_P(RememberedValueTest, IsUsedOnlyInItsOwnForm) {
    const remembered_case& c = GetParam();
    SetEnvironmentVariableW(c.variable, c.stored);
    const expansion result = expand(c.placeholder);
    ASSERT_TRUE(result.expanded);
    if (c.used) {
        EXPECT_EQ(result.text, c.stored);
    } else {
        EXPECT_NE(result.text, c.stored);
        EXPECT_EQ(result.text, variable(c.variable));
        const std::wstring placeholder = c.placeholder;
        if (placeholder == L"{RANDOM}") EXPECT_TRUE(is_token(result.text)) << narrow(result.text);
        if (placeholder == L"{TIME_US}") EXPECT_EQ(result.text.size(), 6u);
        EXPECT_EQ(result.text.find_first_of(L"\\/."), std::wstring::npos) << narrow(result.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RememberedValueTest, ::testing::Values(
    remembered_case{"time_us_digits", L"PELORA_ONEFILE_TIME_US", L"{TIME_US}", L"000007", true},
    remembered_case{"time_us_short", L"PELORA_ONEFILE_TIME_US", L"{TIME_US}", L"7", false},
    remembered_case{"time_us_long", L"PELORA_ONEFILE_TIME_US", L"{TIME_US}", L"1234567", false},
    remembered_case{"time_us_path", L"PELORA_ONEFILE_TIME_US", L"{TIME_US}", LR"(1\..\x)", false},
    remembered_case{"time_us_other_digits", L"PELORA_ONEFILE_TIME_US", L"{TIME_US}", L"\u0661\u0662\u0663\u0664\u0665\u0666", false},
    remembered_case{"time_digits", L"PELORA_ONEFILE_START", L"{TIME}", L"9223372036854775807", true},
    remembered_case{"time_too_many_digits", L"PELORA_ONEFILE_START", L"{TIME}", L"12345678901234567890", false},
    remembered_case{"time_text", L"PELORA_ONEFILE_START", L"{TIME}", LR"(not a\number)", false},
    remembered_case{"time_sign", L"PELORA_ONEFILE_START", L"{TIME}", L"-1", false},
    remembered_case{"token", L"PELORA_ONEFILE_RANDOM", L"{RANDOM}", L"GorMeGoo-_0", true},
    remembered_case{"token_seeded_with_one", L"PELORA_ONEFILE_RANDOM", L"{RANDOM}", L"IQHFT9HQGrI", true},
    remembered_case{"token_path", L"PELORA_ONEFILE_RANDOM", L"{RANDOM}", LR"(x\..\..\elsewhere)", false},
    remembered_case{"token_short", L"PELORA_ONEFILE_RANDOM", L"{RANDOM}", L"GorMeGoo-_", false},
    remembered_case{"token_long", L"PELORA_ONEFILE_RANDOM", L"{RANDOM}", L"GorMeGoo-_00", false},
    remembered_case{"token_other_alphabet", L"PELORA_ONEFILE_RANDOM", L"{RANDOM}", L"GorMeGoo+/0", false},
    // 8 bytes leave the last character's two low bits zero.
    remembered_case{"token_impossible_last", L"PELORA_ONEFILE_RANDOM", L"{RANDOM}", L"GorMeGoo-_1", false}),
    [](const auto& info) { return std::string(info.param.label); });

struct time_case {
    int64_t system_time;
    const wchar_t* time_us;
    const wchar_t* time;
};

class TimeFormatTest : public ::testing::TestWithParam<time_case> {};

TEST_P(TimeFormatTest, FormatsMicrosecondsAndWholeCount) {
    wchar_t text[time_text_capacity];
    format_time_us(GetParam().system_time, text);
    EXPECT_STREQ(text, GetParam().time_us);
    format_time(GetParam().system_time, text);
    EXPECT_STREQ(text, GetParam().time);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeFormatTest, ::testing::Values(
    time_case{0, L"000000", L"0"},
    time_case{70, L"000007", L"70"},                    // 7 microseconds
    time_case{79, L"000007", L"79"},                    // 100 ns steps below a microsecond drop
    time_case{9999999, L"999999", L"9999999"},          // the last microsecond of a second
    time_case{10000000, L"000000", L"10000000"},        // the next second
    time_case{133485408000372150, L"037215", L"133485408000372150"},
    time_case{INT64_MAX, L"477580", L"9223372036854775807"}));

// ---- {RANDOM} ----------------------------------------------------------

TEST_F(ExpandTest, RandomIsMadeOnceStoredAndReused) {
    const expansion result = expand(L"{RANDOM}_{random}");
    ASSERT_TRUE(result.expanded);
    const std::wstring token = result.text.substr(0, 11);
    EXPECT_TRUE(is_token(token)) << narrow(result.text);
    EXPECT_EQ(result.text, token + L"_" + token);
    EXPECT_EQ(variable(L"PELORA_ONEFILE_RANDOM"), token);

    const process_result child = run_harness({L"expand", L"{RANDOM}"});
    EXPECT_EQ(child.out, "true|" + narrow(token) + "\n");
}

TEST_F(ExpandTest, RandomReplacesAnEmptyValue) {
    SetEnvironmentVariableW(L"PELORA_ONEFILE_RANDOM", L"");
    const expansion fresh = expand(L"{RANDOM}");
    EXPECT_TRUE(is_token(fresh.text)) << narrow(fresh.text);
    EXPECT_EQ(variable(L"PELORA_ONEFILE_RANDOM"), fresh.text);
}

TEST_F(ExpandTest, SeparateRunsMakeDifferentTokens) {
    const process_options fresh{{}, {L"PELORA_ONEFILE_RANDOM"}};
    const process_result first = run_harness({L"expand", L"{RANDOM}"}, L"", fresh);
    const process_result second = run_harness({L"expand", L"{RANDOM}"}, L"", fresh);
    ASSERT_EQ(first.exit_code, 0u);
    ASSERT_EQ(second.exit_code, 0u);
    EXPECT_NE(first.out, second.out);
}

// ---- {HOME}, {CACHE_DIR} and shell folders ------------------------------

TEST_F(ExpandTest, HomeAndCacheDirAreTheShellFolders) {
    const std::wstring home = shell_folder(CSIDL_PROFILE);
    const std::wstring cache = shell_folder(CSIDL_LOCAL_APPDATA);
    EXPECT_EQ(expand(L"{HOME}").text, home);
    EXPECT_EQ(expand(L"{home}").text, home);
    EXPECT_EQ(expand(LR"({CACHE_DIR}\app)").text, cache + LR"(\app)");
}

// {CACHE_DIR} in a process of its own: the shell's own answer, and neither
// shell32 nor user32 loaded for it (the known-folder value of the registry
// is there in every prefix and every Windows profile).
TEST(CacheDirTest, IsTheShellsFolderWithoutLoadingTheShell) {
    const std::wstring cache = shell_folder(CSIDL_LOCAL_APPDATA);
    wchar_t* known = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known), S_OK);
    EXPECT_EQ(std::wstring(known), cache);
    CoTaskMemFree(known);

    const process_result result = run_harness({L"expand-loaded", LR"({CACHE_DIR}\app)"});
    ASSERT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(result.out, "true|" + narrow(cache) + "\\app\nshell32=0\nuser32=0\n");

    // A variable that is not a local path is passed over: the registry wins.
    const process_result odd_variable =
        run_harness({L"expand-loaded", L"{CACHE_DIR}"}, L"", {{{L"LOCALAPPDATA", LR"(\\server\share)"}}, {}});
    EXPECT_EQ(odd_variable.out, "true|" + narrow(cache) + "\nshell32=0\nuser32=0\n");
}

// Which source gives the folder: the registry's text, expanded, when it is
// an absolute local path; else the variable when it is one; else neither
// (the caller then asks the shell).
struct local_app_data_case {
    const wchar_t* registry_text;    // null: no such value
    const wchar_t* variable;         // null: not set
    const wchar_t* folder;           // null: neither qualifies
};

class LocalAppDataChoiceTest : public ::testing::TestWithParam<local_app_data_case> {
protected:
    void SetUp() override { SetEnvironmentVariableW(L"ONEFILE_TEST_PROFILE", LR"(C:\users\tester)"); }
    void TearDown() override { SetEnvironmentVariableW(L"ONEFILE_TEST_PROFILE", nullptr); }
};

TEST_P(LocalAppDataChoiceTest, TakesTheFirstAbsoluteLocalPath) {
    const local_app_data_case& c = GetParam();
    SCOPED_TRACE(narrow(c.registry_text != nullptr ? c.registry_text : L"<none>") + " / " +
                 narrow(c.variable != nullptr ? c.variable : L"<none>"));
    wchar_t folder[local_folder_capacity] = L"untouched";
    const bool chosen = choose_local_app_data(c.registry_text, c.variable, folder);
    EXPECT_EQ(chosen, c.folder != nullptr);
    if (c.folder != nullptr) EXPECT_EQ(std::wstring(folder), c.folder);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalAppDataChoiceTest, ::testing::Values(
    local_app_data_case{LR"(%ONEFILE_TEST_PROFILE%\AppData\Local)", LR"(D:\other)", LR"(C:\users\tester\AppData\Local)"},
    local_app_data_case{LR"(C:\Local\)", nullptr, LR"(C:\Local)"},
    local_app_data_case{LR"(c:\Local\\)", nullptr, LR"(c:\Local)"},
    // Not absolute local paths: the variable's value is taken instead.
    local_app_data_case{LR"(%ONEFILE_TEST_UNSET%\AppData\Local)", LR"(C:\from\variable)", LR"(C:\from\variable)"},
    local_app_data_case{LR"(AppData\Local)", LR"(C:\from\variable)", LR"(C:\from\variable)"},
    local_app_data_case{LR"(\\server\share\Local)", LR"(C:\from\variable)", LR"(C:\from\variable)"},
    local_app_data_case{LR"(\Local)", LR"(C:\from\variable)", LR"(C:\from\variable)"},
    local_app_data_case{LR"(C:Local)", LR"(C:\from\variable)", LR"(C:\from\variable)"},
    local_app_data_case{LR"(C:\)", LR"(C:\from\variable)", LR"(C:\from\variable)"},
    local_app_data_case{LR"(C:\users\..\Local)", LR"(C:\from\variable)", LR"(C:\from\variable)"},
    local_app_data_case{LR"(C:\users\.\Local)", LR"(C:\from\variable)", LR"(C:\from\variable)"},
    local_app_data_case{LR"(C:/users/Local)", LR"(C:\from\variable)", LR"(C:\from\variable)"},
    local_app_data_case{LR"(C:\users\\Local)", LR"(C:\from\variable)", LR"(C:\from\variable)"},
    local_app_data_case{L"", LR"(C:\from\variable)", LR"(C:\from\variable)"},
    local_app_data_case{nullptr, LR"(C:\from\variable)", LR"(C:\from\variable)"},
    // Neither: the shell is asked.
    local_app_data_case{nullptr, nullptr, nullptr},
    local_app_data_case{LR"(relative)", LR"(also\relative)", nullptr},
    local_app_data_case{nullptr, LR"(\\?\C:\long)", nullptr},
    local_app_data_case{nullptr, L"", nullptr}));

// The system drive is local by its form alone; any other letter is asked
// of the system, so a letter that names no drive is not local.
TEST(LocalPathTest, SystemDriveByItsFormOtherDrivesAsTheSystemSays) {
    wchar_t windows_directory[MAX_PATH];
    ASSERT_GT(GetSystemWindowsDirectoryW(windows_directory, MAX_PATH), 2u);
    const wchar_t system_drive = windows_directory[0];
    wchar_t absent = 0;
    for (wchar_t letter = L'Y'; letter >= L'D' && absent == 0; --letter) {
        const wchar_t root[] = {letter, L':', L'\\', L'\0'};
        if (letter != system_drive && GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) absent = letter;
    }
    ASSERT_NE(absent, 0) << "no free drive letter";
    const std::wstring on_system = std::wstring(1, system_drive) + LR"(:\users\x\AppData\Local)";
    const std::wstring lower = std::wstring(1, static_cast<wchar_t>(system_drive | 0x20)) + LR"(:\Local)";
    const std::wstring nowhere = std::wstring(1, absent) + LR"(:\users\x\AppData\Local)";
    EXPECT_TRUE(is_absolute_local_path(on_system.c_str()));
    EXPECT_TRUE(is_absolute_local_path(lower.c_str()));
    EXPECT_FALSE(is_absolute_local_path(nowhere.c_str()));

    wchar_t folder[local_folder_capacity] = L"untouched";
    ASSERT_TRUE(choose_local_app_data(nowhere.c_str(), on_system.c_str(), folder));
    EXPECT_EQ(std::wstring(folder), on_system);
}

TEST(ShellFolderTest, AppendsBehindTheTextOrFailsLeavingIt) {
    wchar_t output[4096] = L"prefix:";
    EXPECT_TRUE(append_shell_folder_path(output, CSIDL_PROFILE, 4096));
    EXPECT_EQ(std::wstring(output), L"prefix:" + shell_folder(CSIDL_PROFILE));

    wcscpy(output, L"prefix:");
    EXPECT_FALSE(append_shell_folder_path(output, 0x7F, 4096));    // no such folder
    EXPECT_STREQ(output, L"prefix:");
}

// ---- {PROGRAM}, {PROGRAM_BASE}, {PROGRAM_DIR}: the harness's first argument

struct program_case {
    const wchar_t* first_argument;    // as it stands on the command line
    const wchar_t* path_template;
    const wchar_t* text;
};

class ProgramTest : public ::testing::TestWithParam<program_case> {};

TEST_P(ProgramTest, ExpandsTheFirstArgument) {
    const process_result result = run_harness({L"expand", GetParam().path_template}, GetParam().first_argument);
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(result.out, "true|" + narrow(GetParam().text) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramTest, ::testing::Values(
    program_case{LR"(C:\x\Prog.EXE)", L"{PROGRAM}", LR"(C:\x\Prog.EXE)"},
    program_case{LR"(C:\x\Prog.EXE)", L"{PROGRAM_BASE}", LR"(C:\x\Prog)"},
    program_case{LR"(C:\x\Prog.EXE)", L"{program_dir}", LR"(C:\x)"},
    program_case{LR"(C:\prog.exe)", L"{PROGRAM_DIR}", L"C:"},
    program_case{LR"("C:\Some Dir\app.exe")", L"{PROGRAM}", LR"(C:\Some Dir\app.exe)"},
    program_case{LR"("C:\Some Dir\app.exe")", L"{PROGRAM_DIR}|{PROGRAM_BASE}", LR"(C:\Some Dir|C:\Some Dir\app)"},
    program_case{L"prog", L"{PROGRAM_BASE}", L"prog"},
    program_case{L"prog.exe.txt", L"{PROGRAM_BASE}", L"prog.exe.txt"},
    program_case{L".exe", L"[{PROGRAM_BASE}]", L"[]"},
    // Only the program's own text is cut, never the output before it.
    program_case{L"e", L"a.ex{PROGRAM_BASE}", L"a.exe"},
    // A name without a directory is taken from the current directory.
    program_case{L"prog.exe", LR"(lib\{PROGRAM_DIR})", LR"(lib\.)"}));

struct missing_argument_case {
    const char* label;
    const wchar_t* what;
};

class MissingProgramTest : public ::testing::TestWithParam<missing_argument_case> {};

TEST_P(MissingProgramTest, StopsWithoutAFirstArgument) {
    for (const wchar_t* path_template : {L"{PROGRAM}", L"{PROGRAM_BASE}", L"{PROGRAM_DIR}"}) {
        const process_result result = run_harness({L"expand-without-argv0", GetParam().what, path_template});
        EXPECT_NE(result.exit_code, 0u) << narrow(path_template);
        EXPECT_EQ(result.out, "") << narrow(path_template);
    }
    // The harness itself does expand without its first argument.
    const process_result control = run_harness({L"expand-without-argv0", GetParam().what, L"ok"});
    EXPECT_EQ(control.out, "true|ok\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingProgramTest, ::testing::Values(
    missing_argument_case{"null_vector", L"vector"},
    missing_argument_case{"zero_count", L"count"},
    missing_argument_case{"null_element", L"element"}),
    [](const auto& info) { return std::string(info.param.label); });

}    // namespace
}    // namespace onefile_test
