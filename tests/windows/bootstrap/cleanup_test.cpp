// The cleanup run in this process against real directories and a real child.
#include <gtest/gtest.h>

#include "bootstrap/cleanup.h"
#include "bootstrap/run_state.h"
#include "paths/bounded_string.h"
#include "test_support.h"

namespace onefile_test {
namespace {

class CleanupTest : public ::testing::Test {
protected:
    scratch_directory scratch;
    std::wstring target = scratch / L"onefile_target";

    void SetUp() override {
        write_file(target + L"\\main.dll", "MZ");
        write_file(target + L"\\lib\\deep\\file.txt", "data");
        copy_string_bounded(target_directory, target.c_str(), path_buffer_capacity);
    }

    // A real process that lives for the given time.
    HANDLE start_child(DWORD milliseconds) {
        write_file(scratch / L"held.txt", "x");
        const std::wstring holder = program_path(L"holder.exe");
        std::wstring line = make_command_line(holder, {scratch / L"held.txt", std::to_wstring(milliseconds)});
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        EXPECT_TRUE(CreateProcessW(holder.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &info));
        CloseHandle(info.hThread);
        return info.hProcess;
    }
};

TEST_F(CleanupTest, DeletesTheWholeTargetDirectory) {
    unpacking_started = true;
    cleanup_child_and_files();
    EXPECT_FALSE(path_exists(target));
    EXPECT_TRUE(is_directory(scratch.path()));
    // A second run finds nothing to do.
    cleanup_child_and_files();
    EXPECT_FALSE(path_exists(target));
}

TEST_F(CleanupTest, DeletesNothingBeforeUnpackingStarted) {
    EXPECT_FALSE(console_control_handler(CTRL_C_EVENT));
    EXPECT_TRUE(path_exists(target + L"\\lib\\deep\\file.txt"));
}

class ConsoleEventTest : public CleanupTest, public ::testing::WithParamInterface<std::pair<DWORD, bool>> {};

TEST_P(ConsoleEventTest, HandledEventsDeleteAndAllReturnFalse) {
    const auto [event, handled] = GetParam();
    unpacking_started = true;
    EXPECT_FALSE(console_control_handler(event));
    EXPECT_EQ(path_exists(target), !handled);
}

INSTANTIATE_TEST_SUITE_P(Events, ConsoleEventTest,
                         ::testing::Values(std::pair<DWORD, bool>{CTRL_C_EVENT, true},
                                           std::pair<DWORD, bool>{CTRL_BREAK_EVENT, true},
                                           std::pair<DWORD, bool>{CTRL_CLOSE_EVENT, true},
                                           std::pair<DWORD, bool>{3, false},
                                           std::pair<DWORD, bool>{4, false},
                                           std::pair<DWORD, bool>{CTRL_LOGOFF_EVENT, true},
                                           std::pair<DWORD, bool>{CTRL_SHUTDOWN_EVENT, true},
                                           std::pair<DWORD, bool>{7, false},
                                           std::pair<DWORD, bool>{0xFFFFFFFF, false}));

TEST_F(CleanupTest, FileHeldOpenLeavesTheDirectoryAfterTheRetries) {
    // No delete sharing: the file cannot go while this handle is open.
    const HANDLE held = CreateFileW((target + L"\\main.dll").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    unpacking_started = true;
    const ULONGLONG start = GetTickCount64();
    cleanup_child_and_files();
    const ULONGLONG elapsed = GetTickCount64() - start;
    CloseHandle(held);
    EXPECT_TRUE(path_exists(target + L"\\main.dll"));
    // Twenty pauses of 100 ms between the requests.
    EXPECT_GE(elapsed, 1900u);
}

TEST_F(CleanupTest, ChildThatEndsWithinTheGraceIsNotTerminated) {
    publish_child_process_handle(start_child(1000));
    unpacking_started = true;
    cleanup_child_and_files();
    EXPECT_EQ(release_child_process_handle_after_exit(), 0u);
    EXPECT_FALSE(path_exists(target));
}

TEST_F(CleanupTest, ChildThatKeepsRunningIsTerminatedAsInterrupted) {
    publish_child_process_handle(start_child(60000));
    cleanup_child_and_files();
    EXPECT_EQ(release_child_process_handle_after_exit(), 0xC000013Au);
    // The flag was never set: the directory stays.
    EXPECT_TRUE(path_exists(target));
}

}    // namespace
}    // namespace onefile_test
