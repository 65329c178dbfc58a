// The cleanup run in this process against real directories and a real child.
#include <gtest/gtest.h>

#include <thread>

#include "block_builder.h"
#include "bootstrap/child_process.h"
#include "bootstrap/cleanup.h"
#include "bootstrap/console_handler.h"
#include "bootstrap/run_state.h"
#include "paths/bounded_string.h"
#include "payload/attached_data.h"
#include "payload/reader.h"
#include "payload/unpack.h"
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

    // Starts, as the child, a real process that lives for the given time;
    // false when a stop had been requested and nothing started.
    bool start_child(DWORD milliseconds) {
        write_file(scratch / L"held.txt", "x");
        const std::wstring holder = program_path(L"holder.exe");
        std::wstring line = make_command_line(holder, {scratch / L"held.txt", std::to_wstring(milliseconds)});
        return start_child_unless_stop_requested(holder.c_str(), line.data());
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

// Links inside the tree (the application may make them): the cleanup removes
// a link, never what it points to.
TEST_F(CleanupTest, LinksInsideTheTreeAreNeverFollowed) {
    const std::wstring outside = scratch / L"outside";
    write_file(outside + L"\\file.txt", "outside file");
    write_file(outside + L"\\full\\kept.txt", "outside directory");
    ASSERT_TRUE(CreateDirectoryW((outside + L"\\empty").c_str(), nullptr));
    const std::wstring file_link = target + L"\\lib\\file_link.txt";
    const std::wstring empty_link = target + L"\\empty_link";
    const std::wstring full_link = target + L"\\lib\\deep\\full_link";
    ASSERT_TRUE(make_symbolic_link(file_link, outside + L"\\file.txt", false));
    ASSERT_TRUE(make_symbolic_link(empty_link, outside + L"\\empty", true));
    ASSERT_TRUE(make_symbolic_link(full_link, outside + L"\\full", true));
    unpacking_started = true;
    cleanup_child_and_files();

    EXPECT_EQ(list_tree(outside),
              (std::vector<std::pair<std::wstring, std::string>>{{L"file.txt", "outside file"},
                                                                  {L"full\\kept.txt", "outside directory"}}));
    EXPECT_TRUE(is_directory(outside + L"\\empty"));
    if (!running_under_wine()) {
        EXPECT_FALSE(path_exists(target));
        return;
    }
    // Wine offers no way to remove a directory link itself: those stay, with
    // the directories that hold them. The files and the file link are gone.
    EXPECT_EQ(names_in(target), (std::vector<std::wstring>{L"empty_link", L"lib"}));
    EXPECT_EQ(names_in(target + L"\\lib"), std::vector<std::wstring>{L"deep"});
    EXPECT_EQ(names_in(target + L"\\lib\\deep"), std::vector<std::wstring>{L"full_link"});
    remove_symbolic_link(empty_link, true);
    remove_symbolic_link(full_link, true);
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
    ASSERT_TRUE(start_child(1000));
    unpacking_started = true;
    cleanup_child_and_files();
    EXPECT_EQ(wait_for_child_exit(), 0u);
    EXPECT_FALSE(path_exists(target));
}

TEST_F(CleanupTest, ChildThatKeepsRunningIsTerminatedAsInterrupted) {
    ASSERT_TRUE(start_child(60000));
    cleanup_child_and_files();
    EXPECT_EQ(wait_for_child_exit(), 0xC000013Au);
    // The flag was never set: the directory stays.
    EXPECT_TRUE(path_exists(target));
}

TEST_F(CleanupTest, EventBeforeTheChildStartsPreventsIt) {
    unpacking_started = true;
    EXPECT_FALSE(console_control_handler(CTRL_C_EVENT));
    EXPECT_FALSE(start_child(60000));
    EXPECT_EQ(wait_for_child_exit(), 1u);
    EXPECT_FALSE(path_exists(target));
}

// A console event while the entry loop writes: the loop stops at its next
// chunk and nothing is written behind the deletion.
TEST_F(CleanupTest, EventDuringUnpackingStopsTheEntryLoopBeforeDeleting) {
    std::vector<entry> entries = {{L"main.dll", "MZ"}};
    for (int i = 0; i < 400; ++i) {
        entries.emplace_back(L"dir" + std::to_wstring(i % 7) + L"\\f" + std::to_wstring(i),
                             std::string(100000, static_cast<char>('a' + i % 26)));
    }
    const std::string block = make_block(make_entry_list(entries));
    const std::wstring fresh_target = scratch / L"unpacking";
    copy_string_bounded(target_directory, fresh_target.c_str(), path_buffer_capacity);
    wchar_t main_dll_path[path_buffer_capacity];

    std::thread handler([&] {
        // Interrupt once unpacking is well under way.
        while (!path_exists(fresh_target + L"\\dir3\\f10")) Sleep(1);
        console_control_handler(CTRL_C_EVENT);
    });
    reader_set_input(reinterpret_cast<const unsigned char*>(block.data()), block.size());
    check_attached_data_header();
    reader_setup();
    unpacking_in_progress = true;
    // The entry loop creates the directory and sets the flag.
    unpack_entries(unpack_mode::parent, target_directory, main_dll_path, stop_requested, unpacking_started);
    unpacking_in_progress = false;
    handler.join();
    // The loop stopped early: the entry list still has bytes to give (a read
    // past its end would end this process with a decode error).
    uint16_t next_unit = 0;
    read_attached_data(&next_unit, sizeof next_unit);

    EXPECT_TRUE(stop_requested.load());
    EXPECT_FALSE(path_exists(fresh_target)) << list_tree(fresh_target).size() << " files left";
}

}    // namespace
}    // namespace onefile_test
