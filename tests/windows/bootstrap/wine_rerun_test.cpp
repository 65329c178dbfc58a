// The test support's one rerun of a run that Wine failed with error 1359,
// on flaky_start.exe, which fails its first runs the way a onefile
// executable does when Wine cannot start its child.
#include <gtest/gtest.h>

#include "test_support.h"

namespace onefile_test {
namespace {

struct rerun_case {
    const char* name;
    const wchar_t* failures;
    const wchar_t* code;
    DWORD exit_code;
    int reruns;
    int runs;
    size_t left_directories;
};

class WineRerunTest : public ::testing::TestWithParam<rerun_case> {};

TEST_P(WineRerunTest, RepeatsOnlyError1359AndOnlyOnce) {
    const scratch_directory temp;
    const scratch_directory state;
    const std::wstring count = state / L"runs";
    const std::wstring program = program_path(L"flaky_start.exe");
    process_options o;
    o.set_env = {{L"TEMP", temp.path()}, {L"TMP", temp.path()}};
    const process_result result =
        run_process(program, make_command_line(program, {count, GetParam().failures, GetParam().code}), o);
    EXPECT_EQ(result.exit_code, GetParam().exit_code) << result.err;
    EXPECT_EQ(result.reruns, GetParam().reruns);
    EXPECT_EQ(read_file(count), std::to_string(GetParam().runs) + "\n");
    // What a failed first run left is gone before the rerun; what the
    // result's own run left stays for the test to see.
    EXPECT_EQ(list_tree(temp.path()).size(), GetParam().left_directories);
}

// Before the rerun, what the failed run left goes from the temporary
// directory the program really had, however the options gave it.
TEST(WineRerunCleanupTest, ClearsTheTemporaryDirectoryTheFailedRunHad) {
    const std::wstring program = program_path(L"flaky_start.exe");
    const scratch_directory state;
    const auto run_failing_once = [&](const process_options& o, const std::wstring& run_temp) {
        const std::wstring count = state / L"runs";
        DeleteFileW(count.c_str());
        const process_result result = run_process(program, make_command_line(program, {count, L"1", L"1359"}), o);
        EXPECT_EQ(result.exit_code, 0u) << result.err;
        EXPECT_EQ(result.reruns, 1);
        EXPECT_EQ(list_tree(run_temp).size(), 0u) << "what the failed run left stayed";
    };
    {
        SCOPED_TRACE("a fixture's TEMP and TMP, then a case's own: the later hold");
        const scratch_directory fixture_temp;
        const scratch_directory case_temp;
        process_options o;
        o.set_env = {{L"TEMP", fixture_temp.path()}, {L"TMP", fixture_temp.path()},
                     {L"TEMP", case_temp.path()}, {L"TMP", case_temp.path()}};
        run_failing_once(o, case_temp.path());
    }
    {
        SCOPED_TRACE("only TEMP given: the inherited TMP holds, read first");
        const scratch_directory inherited;
        const scratch_directory given;
        wchar_t own_tmp[MAX_PATH + 1];
        const DWORD own_length = GetEnvironmentVariableW(L"TMP", own_tmp, MAX_PATH + 1);
        ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", inherited.path().c_str()));
        process_options o;
        o.set_env = {{L"TEMP", given.path()}};
        run_failing_once(o, inherited.path());
        SetEnvironmentVariableW(L"TMP", own_length > 0 && own_length <= MAX_PATH ? own_tmp : nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WineRerunTest,
                         ::testing::Values(rerun_case{"succeeds", L"0", L"1359", 0, 0, 1, 0},
                                           rerun_case{"fails_once", L"1", L"1359", 0, 1, 2, 0},
                                           rerun_case{"fails_twice", L"2", L"1359", 2, 1, 2, 1},
                                           rerun_case{"other_error", L"1", L"5", 2, 0, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}    // namespace
}    // namespace onefile_test
