// The endings of a run, in this process, against real directories and a
// real child. Each test runs in a process of its own, so a stop requested
// in one does not reach the next.
#include <gtest/gtest.h>

#include <thread>

#include "block_builder.h"
#include "bootstrap/child_process.h"
#include "bootstrap/cleanup.h"
#include "bootstrap/console_handler.h"
#include "bootstrap/run_state.h"
#include "bootstrap/stop_request.h"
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
        ASSERT_TRUE(prepare_stop_requests());
    }

    // A real process that lives for the given time, then returns 0.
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

bool has_ended(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

TEST_F(CleanupTest, DeletesTheWholeTargetDirectory) {
    unpacking_started = true;
    delete_target_directory();
    EXPECT_FALSE(path_exists(target));
    EXPECT_TRUE(is_directory(scratch.path()));
    // A second run finds nothing to do.
    delete_target_directory();
    EXPECT_FALSE(path_exists(target));
}

// Links inside the tree (the application may make them): the cleanup removes
// a link, never what it points to. With many files beside them, the files go
// on several threads.
class LinkCleanupTest : public CleanupTest, public ::testing::WithParamInterface<int> {};

TEST_P(LinkCleanupTest, LinksInsideTheTreeAreNeverFollowed) {
    for (int i = 0; i < GetParam(); ++i) {
        write_file(target + L"\\lib\\" + (i % 2 == 0 ? L"deep\\" : L"") + L"f" + std::to_wstring(i), "x");
    }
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
    delete_target_directory();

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

INSTANTIATE_TEST_SUITE_P(OtherFiles, LinkCleanupTest, ::testing::Values(0, 400));

TEST_F(CleanupTest, DeletesNothingBeforeUnpackingStarted) {
    delete_target_directory();
    EXPECT_TRUE(path_exists(target + L"\\lib\\deep\\file.txt"));
}

// The time each kind of stop request allows: the deletion's retries for a
// file held open, and the child's grace to end by itself (a closing's ends
// well inside the system's 5 s). The tests check the budgets the run is
// given and that each is waited out; how much longer a busy machine takes
// is not theirs to judge.
struct stop_case {
    const char* name;
    stop_reason reason;
    DWORD deletion_retry_ms;
    DWORD child_grace_ms;    // INFINITE: no request, no grace
};

constexpr stop_case stop_cases[] = {
    {"NoRequest", stop_reason::none, 2000, INFINITE},
    {"Interrupt", stop_reason::interrupt, 2000, 5000},
    {"Closing", stop_reason::closing, 1000, 2000},
};

// Slack for the clock's resolution, below a budget.
constexpr ULONGLONG clock_slack_ms = 100;

std::string stop_case_name(const ::testing::TestParamInfo<stop_case>& info) { return info.param.name; }

class HeldFileTest : public CleanupTest, public ::testing::WithParamInterface<stop_case> {};

TEST_P(HeldFileTest, LeavesTheDirectoryAfterTheRetries) {
    // No delete sharing: the file cannot go while this handle is open.
    const HANDLE held = CreateFileW((target + L"\\main.dll").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    if (GetParam().reason != stop_reason::none) request_stop(GetParam().reason);
    EXPECT_EQ(deletion_retry_ms(), GetParam().deletion_retry_ms);
    unpacking_started = true;
    const ULONGLONG start = GetTickCount64();
    delete_target_directory();
    const ULONGLONG elapsed = GetTickCount64() - start;
    CloseHandle(held);
    EXPECT_TRUE(path_exists(target + L"\\main.dll"));
    EXPECT_GE(elapsed, GetParam().deletion_retry_ms - clock_slack_ms);
}

INSTANTIATE_TEST_SUITE_P(Reasons, HeldFileTest, ::testing::ValuesIn(stop_cases), stop_case_name);

TEST_F(CleanupTest, ChildThatEndsWithinTheGraceKeepsItsOwnStatus) {
    const HANDLE child = start_child(1000);
    request_stop(stop_reason::interrupt);
    const child_end end = stop_child_within_grace(child);
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.status, 0u);
}

class GraceTest : public CleanupTest, public ::testing::WithParamInterface<stop_case> {};

TEST_P(GraceTest, ChildThatKeepsRunningIsTerminatedAsInterrupted) {
    const HANDLE child = start_child(60000);
    request_stop(GetParam().reason);
    const DWORD grace = child_grace_left_ms();
    EXPECT_LE(grace, GetParam().child_grace_ms);
    EXPECT_GE(grace, GetParam().child_grace_ms - clock_slack_ms);
    const ULONGLONG start = GetTickCount64();
    const child_end end = stop_child_within_grace(child);
    const ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.status, 0xC000013Au);
    EXPECT_TRUE(has_ended(child));
    EXPECT_GE(elapsed, grace - clock_slack_ms);
}

// The requests that give the child a grace.
INSTANTIATE_TEST_SUITE_P(Reasons, GraceTest, ::testing::ValuesIn(stop_cases + 1, std::end(stop_cases)),
                         stop_case_name);

// A closing that comes while the child has its interrupt's grace: what is
// left is the closing's 2 s from then, not the interrupt's 5 s.
TEST_F(CleanupTest, ClosingAfterAnInterruptShortensTheGrace) {
    const HANDLE child = start_child(60000);
    request_stop(stop_reason::interrupt);
    DWORD left_after_closing = 0;
    ULONGLONG closing_at = 0;
    std::thread closing([&] {
        Sleep(1000);
        closing_at = GetTickCount64();
        request_stop(stop_reason::closing);
        left_after_closing = child_grace_left_ms();
    });
    const child_end end = stop_child_within_grace(child);
    const ULONGLONG ended_at = GetTickCount64();
    closing.join();
    EXPECT_EQ(end.status, 0xC000013Au);
    EXPECT_EQ(requested_stop(), stop_reason::closing);
    EXPECT_LE(left_after_closing, timing_of(stop_reason::closing).child_grace_ms);
    // The wait went on past the closing, for what the closing left.
    EXPECT_GE(ended_at - closing_at, left_after_closing - clock_slack_ms);
}

// A handle without the right to wait (or to terminate): the wait says it
// failed instead of passing for the child's end, and the child is never
// reported ended while it runs, so nothing is deleted under it.
TEST_F(CleanupTest, ChildThatCannotBeWatchedIsNotTakenForEnded) {
    const HANDLE child = start_child(10000);
    const HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetProcessId(child));
    ASSERT_NE(limited, nullptr);
    EXPECT_EQ(wait_for_child_or_stop(limited), child_wait::failed);
    EXPECT_FALSE(terminate_child(limited).ended);
    EXPECT_FALSE(has_ended(child));
    // With the full handle the same child is ended and shown to be.
    EXPECT_TRUE(terminate_child(child).ended);
    CloseHandle(limited);
}

TEST_F(CleanupTest, WaitForTheChildEndsOnAStopRequest) {
    const HANDLE child = start_child(60000);
    std::thread requester([] {
        Sleep(300);
        request_stop(stop_reason::interrupt);
    });
    EXPECT_EQ(wait_for_child_or_stop(child), child_wait::stop_requested);
    requester.join();
    EXPECT_FALSE(has_ended(child));
    TerminateProcess(child, 1);
}

class IgnoredEventTest : public CleanupTest, public ::testing::WithParamInterface<DWORD> {};

// The events the handler takes never return to the caller (the run ends
// the process); the whole-run tests send them. The others are passed on.
TEST_P(IgnoredEventTest, ArePassedOnAndRequestNothing) {
    EXPECT_FALSE(console_control_handler(GetParam()));
    EXPECT_FALSE(stop_requested.load());
    EXPECT_EQ(WaitForSingleObject(stop_event(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(path_exists(target));
}

INSTANTIATE_TEST_SUITE_P(Events, IgnoredEventTest, ::testing::Values(3u, 4u, 7u, 0xFFFFFFFFu));

// A stop requested while the entry loop writes: the loop returns at its
// next chunk, and the deletion after it leaves nothing.
TEST_F(CleanupTest, StopDuringUnpackingEndsTheEntryLoop) {
    std::vector<entry> entries = {{L"main.dll", "MZ"}};
    for (int i = 0; i < 400; ++i) {
        entries.emplace_back(L"dir" + std::to_wstring(i % 7) + L"\\f" + std::to_wstring(i),
                             std::string(100000, static_cast<char>('a' + i % 26)));
    }
    const std::string block = make_block(make_entry_list(entries));
    const std::wstring fresh_target = scratch / L"unpacking";
    copy_string_bounded(target_directory, fresh_target.c_str(), path_buffer_capacity);

    // Told of every name made below the scratch directory.
    const HANDLE changes = FindFirstChangeNotificationW(scratch.path().c_str(), TRUE,
                                                        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME);
    ASSERT_NE(changes, INVALID_HANDLE_VALUE);
    std::thread requester([&] {
        // Once unpacking is well under way.
        while (!path_exists(fresh_target + L"\\dir3\\f10")) {
            WaitForSingleObject(changes, INFINITE);
            FindNextChangeNotification(changes);
        }
        request_stop(stop_reason::interrupt);
    });
    reader_set_input(reinterpret_cast<const unsigned char*>(block.data()), block.size());
    check_attached_data_header();
    reader_setup();
    // The entry loop creates the directory and sets the flag.
    wchar_t main_dll_path[path_buffer_capacity];
    unpack_entries(unpack_mode::parent, target_directory, main_dll_path, stop_requested, unpacking_started);
    requester.join();
    FindCloseChangeNotification(changes);
    // The loop stopped early: the entry list still has bytes to give (a read
    // past its end would end this process with a decode error).
    uint16_t next_unit = 0;
    read_attached_data(&next_unit, sizeof next_unit);
    EXPECT_FALSE(path_exists(fresh_target + L"\\dir6\\f399"));

    delete_target_directory();
    EXPECT_FALSE(path_exists(fresh_target)) << list_tree(fresh_target).size() << " files left";
}

}    // namespace
}    // namespace onefile_test
