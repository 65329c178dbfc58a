// The rules by which a start decides that a run directory is stale, in
// this process.
#include <gtest/gtest.h>

#include "bootstrap/stale_sweep.h"
#include "test_support.h"

namespace onefile_test {
namespace {

// Checks the two decisions behind the stale sweep. parse_run_directory_name must accept a
// directory name only in its exact form and extract the process id from it. run_parent_state must
// then tell whether that id still belongs to the process that made the directory, which takes both
// the id and a time: a live process counts only if it started before that time. The tests use this
// process, an id that cannot exist and a child that has ended.
struct name_case {
    const wchar_t* name;
    bool ours;
    DWORD process_id;
};

class RunDirectoryNameTest : public ::testing::TestWithParam<name_case> {};

TEST_P(RunDirectoryNameTest, IsOursOnlyInTheExactForm) {
    DWORD process_id = 0;
    EXPECT_EQ(parse_run_directory_name(GetParam().name, &process_id), GetParam().ours);
    // The id is compared only for accepted names; the 0 in the rejected rows is a filler.
    if (GetParam().ours) EXPECT_EQ(process_id, GetParam().process_id);
}

// Accepted names have an id that fits a DWORD, without leading zeros, then six digits and eleven
// more characters. 4294967295 is the largest id; 4294967296 would wrap to 0 if the overflow went
// unnoticed. The last field may itself consist of underscores, so the fields cannot be found by
// searching for the last separator.
INSTANTIATE_TEST_SUITE_P(
    Names, RunDirectoryNameTest,
    ::testing::Values(name_case{LR"(onefile_1234_000001_ABCDEFGHIJK)", true, 1234},
                      name_case{LR"(onefile_0_999999_abcdefghijk)", true, 0},
                      name_case{LR"(onefile_4294967295_123456_-_-_-_-_-_-)", true, 4294967295u},
                      name_case{LR"(onefile_8_123456____________)", true, 8},
                      name_case{LR"(onefile_4294967296_123456_ABCDEFGHIJK)", false, 0},
                      name_case{LR"(onefile_12345678901_123456_ABCDEFGHIJK)", false, 0},
                      name_case{LR"(onefile_01234_123456_ABCDEFGHIJK)", false, 0},
                      name_case{LR"(onefile__123456_ABCDEFGHIJK)", false, 0},
                      name_case{LR"(onefile_-1_123456_ABCDEFGHIJK)", false, 0},
                      name_case{LR"(onefile_1234_12345_ABCDEFGHIJK)", false, 0},
                      name_case{LR"(onefile_1234_1234567_ABCDEFGHIJK)", false, 0},
                      name_case{LR"(onefile_1234_12345a_ABCDEFGHIJK)", false, 0},
                      name_case{LR"(onefile_1234_123456_ABCDEFGHIJ)", false, 0},
                      name_case{LR"(onefile_1234_123456_ABCDEFGHIJKL)", false, 0},
                      name_case{LR"(onefile_1234_123456_ABCDEFGHIJ.)", false, 0},
                      name_case{LR"(onefile_1234_123456_ABCDEFGHIJK.old)", false, 0},
                      name_case{LR"(onefile_1234_123456ABCDEFGHIJK)", false, 0},
                      name_case{LR"(Onefile_1234_123456_ABCDEFGHIJK)", false, 0},
                      name_case{LR"(onefile-1234_123456_ABCDEFGHIJK)", false, 0},
                      name_case{LR"(xonefile_1234_123456_ABCDEFGHIJK)", false, 0},
                      name_case{LR"(onefile_)", false, 0}, name_case{LR"()", false, 0}));

// Splits a 64-bit count of 100 ns units since 1601 into FILETIME's low and high halves, in that
// order.
FILETIME file_time(ULONGLONG value) {
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

FILETIME now() {
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    return time;
}

// The time is taken while this process is already running, so its start comes first.
TEST(RunParentStateTest, LiveProcessStartedBeforeTheDirectoryIsRunning) {
    EXPECT_EQ(run_parent_state(GetCurrentProcessId(), now()), parent_state::running);
}

// The id is the same live one as above and only the time differs. The 400 years from 1601 have
// 146097 days; times 86400 seconds and 10000000 units, that gives the value used.
TEST(RunParentStateTest, ProcessStartedAfterTheDirectoryIsAReusedId) {
    // 1 January 2001: long before this process started.
    EXPECT_EQ(run_parent_state(GetCurrentProcessId(), file_time(126227808000000000ull)), parent_state::gone);
}

TEST(RunParentStateTest, IdOfNoProcessIsGone) {
    // Process ids are multiples of 4: an odd one names no process.
    EXPECT_EQ(run_parent_state(4294967293u, now()), parent_state::gone);
}

TEST(RunParentStateTest, EndedProcessStillHeldOpenIsGone) {
    const std::wstring holder = program_path(L"holder.exe");
    // CreateProcessW may write to its command line, so it gets a modifiable copy.
    std::wstring line = holder;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(holder.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &info));
    // Without this wait the child might still be running when its state is asked for.
    WaitForSingleObject(info.hProcess, INFINITE);
    // The handle keeps the ended process's id from being reused meanwhile.
    EXPECT_EQ(run_parent_state(info.dwProcessId, now()), parent_state::gone);
    // Closed only after the check: while a handle is open the ended process's id can still be
    // opened, which is the case under test.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

}    // namespace
}    // namespace onefile_test
