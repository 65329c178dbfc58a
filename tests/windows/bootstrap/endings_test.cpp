// Runs that do not end by themselves: a parent killed while its child runs,
// and the directories such runs leave behind, which a later start removes.
#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include "whole_run.h"

namespace onefile_test {
namespace {

// The value of a "key=value" line of the probe's report, or "".
std::string report_value(const std::string& out, const std::string& key) {
    const std::string prefix = key + "=";
    for (size_t start = 0; start < out.size();) {
        const size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

class EndingsTest : public WholeRunTest {
protected:
    // For everything but the runs' directories.
    scratch_directory work;

    void run_once_more() {
        const process_result result = run_process(app, make_command_line(app, {}), options());
        EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    }
};

TEST_F(EndingsTest, KilledParentTakesItsChildAlongAndTheNextStartRemovesItsDirectory) {
    const std::wstring spawned_file = work / L"spawned.txt";
    running_process parent(app, make_command_line(app, {}),
                           options({{L"ONEFILE_PROBE_ACTION", L"spawn:30000,sleep:60000"},
                                    {L"ONEFILE_PROBE_HOLDER", program_path(L"holder.exe")},
                                    {L"ONEFILE_PROBE_SPAWN_FILE", spawned_file}}),
                           work / L"parent.out");
    ASSERT_TRUE(parent.wait_for_output("spawned=", 30000)) << parent.output();
    const DWORD child = std::stoul(report_value(parent.output(), "pid"));
    const DWORD spawned = std::stoul(report_value(parent.output(), "spawned"));
    ASSERT_NE(spawned, 0u);
    ASSERT_EQ(names_in(temp.path()).size(), 1u);

    const ended_with_scope spawned_ended(spawned);
    const ended_with_scope child_ended(child);

    // As Task Manager's End task does it.
    ASSERT_TRUE(TerminateProcess(parent.handle(), 1));
    EXPECT_TRUE(parent.wait(60000));
    EXPECT_TRUE(wait_for_process_end(child, 60000)) << "the child outlived its killed parent";
    // What the application started on purpose outlives it, as before.
    EXPECT_TRUE(process_is_running(spawned));
    EXPECT_TRUE(end_process_and_wait(spawned));
    // Nothing could delete the directory; the next start does.
    EXPECT_EQ(names_in(temp.path()).size(), 1u);
    run_once_more();
    EXPECT_TRUE(names_in(temp.path()).empty());
}

// When the main thread cannot end the run (here it is suspended while it
// waits for the child), the thread that got the console event does, at the
// event's fallback time and not before: it terminates the child and ends
// the process as interrupted, and the directory stays for the next start.
// The event arrives as the system sends it, on a thread started in the
// process at CtrlRoutine, which Wine's kernelbase exports.
struct fallback_case {
    const char* name;
    DWORD event;
    ULONGLONG fallback_ms;
};

class FallbackEndTest : public EndingsTest, public ::testing::WithParamInterface<fallback_case> {};

TEST_P(FallbackEndTest, EndsTheRunWhenTheMainThreadCannot) {
    const auto ctrl_routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
    if (ctrl_routine == nullptr) GTEST_SKIP() << "no CtrlRoutine export to send a console event with";
    running_process parent(app, make_command_line(app, {}), options({{L"ONEFILE_PROBE_ACTION", L"sleep:60000"}}),
                           work / L"parent.out");
    ASSERT_TRUE(parent.wait_for_output("\npid=", 60000)) << parent.output();
    const DWORD child_id = std::stoul(report_value(parent.output(), "pid"));
    const ended_with_scope child_ended(child_id);
    const HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child_id);
    ASSERT_NE(child, nullptr);
    ASSERT_NE(SuspendThread(parent.main_thread()), static_cast<DWORD>(-1));
    const ULONGLONG sent = GetTickCount64();
    const HANDLE delivery = CreateRemoteThread(parent.handle(), nullptr, 0, ctrl_routine,
                                               reinterpret_cast<void*>(static_cast<uintptr_t>(GetParam().event)), 0,
                                               nullptr);
    ASSERT_NE(delivery, nullptr);
    CloseHandle(delivery);
    ASSERT_TRUE(parent.wait(60000)) << "the run did not end";
    const ULONGLONG ended = GetTickCount64() - sent;
    EXPECT_EQ(parent.exit_code(), 0xC000013Au);
    EXPECT_EQ(WaitForSingleObject(child, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD child_status = 0;
    GetExitCodeProcess(child, &child_status);
    CloseHandle(child);
    EXPECT_EQ(child_status, 0xC000013Au) << "the child was not ended by the fallback";
    EXPECT_GE(ended, GetParam().fallback_ms - 100);
    EXPECT_EQ(names_in(temp.path()).size(), 1u) << "the directory stays for the next start";
}

INSTANTIATE_TEST_SUITE_P(Events, FallbackEndTest,
                         ::testing::Values(fallback_case{"Interrupt", CTRL_C_EVENT, 9000},
                                           fallback_case{"Closing", CTRL_CLOSE_EVENT, 4500}),
                         [](const auto& info) { return std::string(info.param.name); });

// The id of a process whose parent is parent_id, or 0.
DWORD child_of(DWORD parent_id) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD found = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && found == 0; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == parent_id) found = entry.th32ProcessID;
    }
    CloseHandle(snapshot);
    return found;
}

// A parent killed the moment its child exists, which may be inside its
// CreateProcessW, before the child's first thread has been resumed: the
// child must go too, not stay suspended for good outside the job.
TEST_F(EndingsTest, ParentKilledAsItsChildAppearsLeavesNoChild) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        running_process parent(app, make_command_line(app, {}), options(), work / L"parent.out");
        const DWORD parent_id = GetProcessId(parent.handle());
        DWORD child = 0;
        for (int waited = 0; child == 0 && waited < 20000; ++waited) {
            child = child_of(parent_id);
            if (child == 0) Sleep(1);
        }
        ASSERT_NE(child, 0u) << "no child appeared";
        ASSERT_TRUE(TerminateProcess(parent.handle(), 1));
        EXPECT_TRUE(parent.wait(60000));
        EXPECT_TRUE(wait_for_process_end(child, 60000)) << "the child outlived its killed parent";
        end_process_and_wait(child);
        run_once_more();
    }
}

// The child starts while the parent still sweeps and unpacks; what is wrong
// with the entries is reported once, by the parent, however long the
// parent takes to reach them (here, sweeping two stale directories of 1,500
// files each first).
TEST_F(EndingsTest, BadEntryIsReportedOnceWhileTheParentIsSlow) {
    const std::wstring gone_id = L"4294967293";    // an odd id names no process
    for (const wchar_t* token : {L"AAAAAAAAAAA", L"BBBBBBBBBBB"}) {
        const std::wstring stale = temp / (L"onefile_" + gone_id + L"_123456_" + token);
        make_private_directory(stale);
        for (int i = 0; i < 1500; ++i) write_file(stale + L"\\f" + std::to_wstring(i), "x");
    }
    app = program_path(L"bad_name_app.exe");
    const process_result result = run({}, options());
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "Error, couldn't decode attached data.\n");
    EXPECT_TRUE(names_in(temp.path()).empty()) << "the stale directories were swept";
}

// Directories a start finds beside its own: only those of its own user
// whose parent process is gone may go.
TEST_F(EndingsTest, StartRemovesOnlyStaleRunDirectoriesOfItsUser) {
    const std::wstring live_id = std::to_wstring(GetCurrentProcessId());
    // Process ids are multiples of 4: an odd one names no process.
    const std::wstring gone_id = L"4294967293";
    const std::wstring stale = L"onefile_" + gone_id + L"_123456_AAAAAAAAAAA";
    const std::wstring live = L"onefile_" + live_id + L"_123456_BBBBBBBBBBB";
    const std::wstring reused = L"onefile_" + live_id + L"_123456_CCCCCCCCCCC";
    const std::wstring not_ours = L"onefile_" + gone_id + L"_12345_DDDDDDDDDDD";
    const std::wstring file_named_ours = L"onefile_" + gone_id + L"_123456_EEEEEEEEEEE";
    const std::wstring other_user = L"onefile_" + gone_id + L"_123456_FFFFFFFFFFF";
    const std::wstring link = L"onefile_" + gone_id + L"_123456_GGGGGGGGGGG";
    const std::wstring not_private = L"onefile_" + gone_id + L"_123456_HHHHHHHHHHH";
    for (const auto& name : {stale, live, reused, not_ours, other_user}) {
        make_private_directory(temp / name);
        write_file(temp / (name + L"\\lib\\file.dll"), "MZ");
    }
    // Made with what the temporary directory passes down: not a run's.
    write_file(temp / (not_private + L"\\lib\\file.dll"), "MZ");
    write_file(temp / file_named_ours, "a file");

    // The live process's id in a directory made long before it started:
    // the id was reused.
    const HANDLE directory = CreateFileW((temp / reused).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(directory, INVALID_HANDLE_VALUE);
    const ULONGLONG year_2001 = 126227808000000000ull;
    const FILETIME long_ago{static_cast<DWORD>(year_2001), static_cast<DWORD>(year_2001 >> 32)};
    ASSERT_TRUE(SetFileTime(directory, &long_ago, &long_ago, &long_ago));
    CloseHandle(directory);

    // Another user's: Wine takes a file's owner from its Unix owner (on
    // Windows there is no host shell, and the case is left out).
    const bool other_user_made = run_host_command(L"chown -R nobody", temp / other_user);
    // A link named like a stale run's, to a directory outside: neither it
    // nor what it points to is touched.
    write_file(work / L"outside\\kept.txt", "outside");
    ASSERT_TRUE(make_symbolic_link(temp / link, work / L"outside", true));

    run_once_more();
    const std::vector<std::wstring> left = names_in(temp.path());
    auto kept = [&](const std::wstring& name) { return std::find(left.begin(), left.end(), name) != left.end(); };
    EXPECT_FALSE(kept(stale)) << "a directory whose parent is gone";
    EXPECT_FALSE(kept(reused)) << "a directory older than the live process of its id";
    EXPECT_TRUE(kept(live)) << "the directory of a live run";
    EXPECT_TRUE(kept(not_ours)) << "a name that is not a run's";
    EXPECT_TRUE(kept(file_named_ours)) << "a file, not a directory";
    if (other_user_made) EXPECT_TRUE(kept(other_user)) << "another user's directory";
    EXPECT_TRUE(kept(link)) << "a link";
    EXPECT_TRUE(kept(not_private)) << "a directory others may use";
    EXPECT_EQ(list_tree(work / L"outside"), (std::vector<std::pair<std::wstring, std::string>>{{L"kept.txt", "outside"}}));
    remove_symbolic_link(temp / link, true);
    if (!other_user_made) printf("note: no host shell to change an owner with: another user's directory not checked\n");
    EXPECT_EQ(left.size(), other_user_made ? 6u : 5u);
}

// A parent killed while its sweep is removing a stale directory leaves that
// directory partly removed; the next start removes the rest.
TEST_F(EndingsTest, SweepCutOffMidwayIsFinishedByTheNextStart) {
    const std::wstring stale = temp / L"onefile_4294967293_123456_AAAAAAAAAAA";
    make_private_directory(stale);
    constexpr int files = 3000;
    for (int d = 0; d < 30; ++d) {
        for (int i = 0; i < files / 30; ++i) {
            write_file(stale + L"\\d" + std::to_wstring(d) + L"\\f" + std::to_wstring(i), "x");
        }
    }
    const HANDLE removals = FindFirstChangeNotificationW(stale.c_str(), TRUE, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_NE(removals, INVALID_HANDLE_VALUE);
    running_process parent(app, make_command_line(app, {}), options({{L"ONEFILE_PROBE_ACTION", L"sleep:60000"}}),
                           work / L"parent.out");
    const bool removing = WaitForSingleObject(removals, 30000) == WAIT_OBJECT_0;
    ASSERT_TRUE(TerminateProcess(parent.handle(), 1));
    FindCloseChangeNotification(removals);
    ASSERT_TRUE(removing) << "the sweep removed nothing";
    EXPECT_TRUE(parent.wait(5000));
    const size_t left = path_exists(stale) ? list_tree(stale).size() : 0;
    if (left == 0 || left == files) printf("note: the sweep was not cut off midway (%zu files left)\n", left);
    // The killed run's own directory is stale now too.
    run_once_more();
    EXPECT_TRUE(names_in(temp.path()).empty());
}

// A temporary directory at the root of a drive ("C:\"), with the current
// directory elsewhere on that drive: the root is swept, where the run
// unpacks, and not the current directory ("C:" alone names the latter).
TEST_F(EndingsTest, TemporaryDirectoryAtADriveRootIsSweptThere) {
    // The template tests compare the root's names before and after a run.
    const shared_place_lock drive_root(L"drive-root");
    const std::wstring root = L"C:\\";
    const std::wstring stale = root + L"onefile_4294967293_123456_RootRootRoo";
    const std::wstring current = root + L"onefile_test_current_" + std::to_wstring(GetCurrentProcessId());
    const std::wstring stale_in_current = current + L"\\onefile_4294967293_123456_Current_Dir";
    remove_tree(stale);
    remove_tree(current);
    ASSERT_TRUE(CreateDirectoryW(current.c_str(), nullptr));
    make_private_directory(stale);
    make_private_directory(stale_in_current);
    write_file(stale + L"\\lib\\file.dll", "MZ");

    process_options o = options();
    for (auto& [name, value] : o.set_env) {
        if (name == L"TMP" || name == L"TEMP") value = root;
    }
    o.current_directory = current;
    const process_result result = run_process(app, make_command_line(app, {}), o);
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_FALSE(path_exists(stale)) << "the stale directory at the root was swept";
    EXPECT_TRUE(path_exists(stale_in_current)) << "the current directory is not the temporary one";
    remove_tree(stale);
    remove_tree(current);
}

// A cached start sweeps like a fresh one, whether it fills the cache or
// runs from it as it is. The sweep runs beside the application and does not
// hold up the end of a cached run, so the application waits for it.
TEST_F(EndingsTest, CachedStartsRemoveStaleRunDirectoriesToo) {
    app = program_path(L"cached_probe_app.exe");
    const std::wstring gone_id = L"4294967293";    // an odd id names no process
    for (const wchar_t* token : {L"AAAAAAAAAAA", L"BBBBBBBBBBB"}) {
        const std::wstring stale = temp / (L"onefile_" + gone_id + L"_123456_" + token);
        make_private_directory(stale);
        write_file(stale + L"\\lib\\file.dll", "MZ");
        const process_result result =
            run({}, options({{L"ONEFILE_PROBE_ACTION", L"gone:30000"}, {L"ONEFILE_PROBE_GONE", stale}}));
        EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
        EXPECT_EQ(report_value(result.out, "gone"), "1") << "the stale directory was swept";
        EXPECT_EQ(names_in(temp.path()), std::vector<std::wstring>{L"cache"});
    }
}

}    // namespace
}    // namespace onefile_test
