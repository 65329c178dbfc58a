// A cached start runs the application in the executable's own process,
// once the cache is verified (a second start) or filled and installed (a
// first start): the process id the caller's CreateProcess got is the one
// run_code runs in, no second process of the image exists, the run ends as
// the application ends it, and it gets what a child gets. A cache that
// cannot be used still runs through a child, and leaves nothing. Ctrl+C,
// which reaches a Wine program only from the Linux side, is in
// cached_interrupt_test.sh. Each test runs a copy of cached_probe_app.exe
// under a name of its own, so its processes can be counted by image name.
#include <windows.h>
#include <tlhelp32.h>

#include <functional>

#include "whole_run.h"

namespace onefile_test {
namespace {

// The processes whose image has this file name.
int processes_named(const std::wstring& image_name) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, image_name.c_str()) == 0) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

FILETIME record_time_of(const std::wstring& cache) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExW((cache + L"\\.onefile-complete").c_str(), GetFileExInfoStandard, &data);
    return data.ftLastWriteTime;
}

class OneProcessTest : public WholeRunTest {
protected:
    scratch_directory program_folder;
    std::wstring image_name = L"one-process-" + std::to_wstring(GetCurrentProcessId()) + L".exe";

    OneProcessTest() {
        app = program_folder / image_name;
        EXPECT_TRUE(CopyFileW(program_path(L"cached_probe_app.exe").c_str(), app.c_str(), FALSE));
    }

    std::wstring cache_root() const { return temp / L"cache"; }

    // The one cache directory below the template's directory (beside it
    // only its lock file, "<hash>.lock", which stays).
    std::wstring the_cache() {
        std::vector<std::wstring> directories;
        for (const std::wstring& name : names_in(cache_root())) {
            if (is_directory(cache_root() + L"\\" + name)) directories.push_back(cache_root() + L"\\" + name);
        }
        EXPECT_EQ(directories.size(), 1u);
        return directories.empty() ? L"" : directories[0];
    }

    // What the template's directory holds besides the cache: its lock file.
    std::vector<std::wstring> beside_the_cache(const std::wstring& cache) {
        std::vector<std::wstring> others;
        const std::wstring lock = cache.substr(cache.find_last_of(L'\\') + 1) + L".lock";
        for (const std::wstring& name : names_in(cache_root())) {
            if (cache_root() + L"\\" + name != cache && name != lock) others.push_back(name);
        }
        return others;
    }

    // A run started here, with the probe doing actions; waits until the
    // application runs (its report is out) and returns what it saw.
    report wait_until_running(running_process& run) {
        EXPECT_TRUE(run.started());
        EXPECT_TRUE(run.wait_for_output("\npid=", 60000)) << run.output();
        // The report line is complete once the next one has begun.
        EXPECT_TRUE(run.wait_for_output("\nparent_modules=", 60000)) << run.output();
        return parse_report(run.output());
    }
};

enum class start { first, second };

// How a run ends, and what must hold afterwards.
struct ending_case {
    const char* label;
    const wchar_t* action;       // ONEFILE_PROBE_ACTION
    const wchar_t* exit;         // ONEFILE_PROBE_EXIT, or null
    bool terminate;              // TerminateProcess once it runs
    DWORD status;
};

class OneProcessEndingTest : public OneProcessTest,
                             public ::testing::WithParamInterface<std::tuple<ending_case, start>> {};

TEST_P(OneProcessEndingTest, RunsInTheCallersProcessAndEndsAsTheApplicationEndsIt) {
    const ending_case& c = std::get<0>(GetParam());
    const bool second = std::get<1>(GetParam()) == start::second;
    if (second) {
        const process_result first = run({}, options());
        ASSERT_EQ(first.exit_code, 0u) << first.out << first.err;
    }
    const FILETIME record_before = second ? record_time_of(the_cache()) : FILETIME{};

    // The probe sleeps once its report is out, so the test can look at the
    // processes while run_code runs, then does what the case asks.
    std::wstring action = L"sleep:300";
    if (c.action != nullptr) action += std::wstring(L",") + c.action;
    std::vector<std::pair<std::wstring, std::wstring>> env = {{L"ONEFILE_PROBE_ACTION", action}};
    if (c.exit != nullptr) env.emplace_back(L"ONEFILE_PROBE_EXIT", c.exit);
    running_process run(app, make_command_line(app, {}), options(env), temp / L"run.out");
    report seen = wait_until_running(run);
    EXPECT_EQ(seen["pid"], std::to_string(run.id()));
    EXPECT_EQ(processes_named(image_name), 1);
    if (c.terminate) ASSERT_TRUE(TerminateProcess(run.handle(), c.status));
    ASSERT_TRUE(run.wait(60000));
    EXPECT_EQ(run.exit_code(), c.status) << run.output();

    // Nothing of the run goes on, the cache is whole and the next start
    // uses it as it is.
    EXPECT_EQ(processes_named(image_name), 0);
    const std::wstring cache = the_cache();
    EXPECT_EQ(directory_of(widen(seen["dll"])), cache);
    EXPECT_TRUE(beside_the_cache(cache).empty()) << "no fill is left";
    const FILETIME record_after = record_time_of(cache);
    const process_result next = run_process(app, make_command_line(app, {}), options());
    EXPECT_EQ(next.exit_code, 0u) << next.out << next.err;
    EXPECT_EQ(directory_of(widen(parse_report(next.out)["dll"])), cache);
    const FILETIME record_next = record_time_of(cache);
    EXPECT_EQ(CompareFileTime(&record_next, &record_after), 0) << "the cache was filled again";
    if (second) EXPECT_EQ(CompareFileTime(&record_after, &record_before), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneProcessEndingTest,
    ::testing::Combine(
        ::testing::Values(ending_case{"return_n", nullptr, L"0x87654321", false, 0x87654321u},
                          ending_case{"return_zero", nullptr, nullptr, false, 0u},
                          ending_case{"exit_process_n", L"exit:0x12345678", L"5", false, 0x12345678u},
                          ending_case{"terminated", L"sleep:60000", nullptr, true, 0xDEAD0001u}),
        ::testing::Values(start::first, start::second)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).label) +
               (std::get<1>(info.param) == start::first ? "_first_start" : "_second_start");
    });

// What run_code gets, in the one process, as a child gets it: the
// arguments exactly (empty ones kept), main_dll_path in the cache, the
// documented variables and none of the bootstrap's own, the caller's
// current directory and standard handles (a pipe for output and errors,
// the NUL device for input, as the test gives them).
TEST_F(OneProcessTest, ApplicationGetsWhatAChildGets) {
    const std::vector<std::wstring> arguments = {L"", L"two words", L"\"quoted\"", L"back\\\\slash\\", L""};
    const scratch_directory current;
    for (const start which : {start::first, start::second}) {
        SCOPED_TRACE(which == start::first ? "first start" : "second start");
        process_options o = options();
        o.current_directory = current.path();
        const process_result result = run(arguments, o);
        ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        report seen = parse_report(result.out);
        EXPECT_EQ(seen["argc"], std::to_string(arguments.size() + 1));
        EXPECT_EQ(seen["argv[0]"], hex(app));
        for (size_t i = 0; i < arguments.size(); ++i) {
            EXPECT_EQ(seen["argv[" + std::to_string(i + 1) + "]"], hex(arguments[i])) << i;
        }
        EXPECT_EQ(directory_of(widen(seen["dll"])), the_cache());
        EXPECT_EQ(widen(seen["module"]), app);
        EXPECT_EQ(seen["PELORA_ONEFILE_DIRECTORY"], narrow(program_folder.path()));
        EXPECT_EQ(seen["PELORA_ORIGINAL_ARGV0"], narrow(app));
        EXPECT_EQ(seen["PELORA_ONEFILE_PARENT"], seen["pid"]);
        EXPECT_EQ(seen.count("PELORA_ONEFILE_CHILD"), 0u);
        EXPECT_EQ(seen.count("PELORA_ONEFILE_UNPACKED"), 0u);
        EXPECT_EQ(seen["cwd"] + (seen["cwd"].back() == '\\' ? "" : "\\"), narrow(current.path()) + "\\");
        EXPECT_EQ(seen["std_types"], "char,pipe,pipe");
        // The application loaded nothing of the shell for the bootstrap.
        EXPECT_EQ(seen["parent_modules"].find("shell32.dll"), std::string::npos) << seen["parent_modules"];
        EXPECT_EQ(seen["parent_modules"].find("user32.dll"), std::string::npos) << seen["parent_modules"];
    }
}

// At run_code the process holds what a plain program that loaded the same
// DLL holds (probe_host.exe, run on the cache directory), first start or
// second: no thread and no handle of the bootstrap's is left beyond the
// cache's in-use mark and, for a first start, the sweep's thread with its
// done event (the thread waits once its work is done, so that the end of
// the process never cuts its teardown in half; while it still lists the
// folder of stale run directories, it has its search open too, and while
// it looks for old builds beside the cache, that folder and its search). A
// second start that finds nothing to remove starts no sweep thread: under
// Wine a thread holds about 1 MiB of the process's memory while it lives.
TEST_F(OneProcessTest, NothingOfTheBootstrapIsLeftAtRunCode) {
    constexpr int in_use_mark_handles = 1;
    // In this order: the first run fills the cache.
    struct {
        const char* name;
        int sweep_threads;
        int sweep_handles;
    } const cases[] = {
        {"first start", 1, 1},
        {"second start, nothing to remove", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const process_result packed = run({}, options({{L"ONEFILE_PROBE_COUNT", L"1"}}));
        ASSERT_EQ(packed.exit_code, 0u) << packed.out << packed.err;
        report seen = parse_report(packed.out);
        const std::wstring host = program_path(L"probe_host.exe");
        const process_result plain =
            run_process(host, make_command_line(host, {the_cache()}), options({{L"ONEFILE_PROBE_COUNT", L"1"}}));
        ASSERT_EQ(plain.exit_code, 0u) << plain.out << plain.err;
        report baseline = parse_report(plain.out);
        EXPECT_EQ(std::stoi(seen["threads"]), std::stoi(baseline["threads"]) + c.sweep_threads);
        const int handles = std::stoi(seen["handles"]);
        const int expected = std::stoi(baseline["handles"]) + in_use_mark_handles + c.sweep_handles;
        EXPECT_TRUE(handles >= expected && handles <= expected + 2)
            << handles << " handles, the plain program " << baseline["handles"];
    }
}

// A second start that finds a run directory a killed run left starts the
// sweep's thread after all, and the directory goes while the application
// runs.
TEST_F(OneProcessTest, SecondStartSweepsAStaleRunDirectoryBesideTheApplication) {
    const process_result first = run({}, options());
    ASSERT_EQ(first.exit_code, 0u) << first.out << first.err;
    const FILETIME record_before = record_time_of(the_cache());
    // An odd id names no process.
    const std::wstring stale = temp / L"onefile_4294967293_123456_AAAAAAAAAAA";
    make_private_directory(stale);
    write_file(stale + L"\\main.dll", "x");
    const process_result second =
        run({}, options({{L"ONEFILE_PROBE_ACTION", L"cleared:120000"}, {L"ONEFILE_PROBE_GONE", stale},
                         {L"ONEFILE_PROBE_COUNT", L"1"}}));
    ASSERT_EQ(second.exit_code, 0u) << second.out << second.err;
    report seen = parse_report(second.out);
    EXPECT_EQ(seen["cleared"], "1") << "the stale directory is still there";
    const std::wstring host = program_path(L"probe_host.exe");
    const process_result plain =
        run_process(host, make_command_line(host, {the_cache()}), options({{L"ONEFILE_PROBE_COUNT", L"1"}}));
    ASSERT_EQ(plain.exit_code, 0u) << plain.err;
    EXPECT_EQ(std::stoi(seen["threads"]), std::stoi(parse_report(plain.out)["threads"]) + 1);
    const FILETIME record_after = record_time_of(the_cache());
    EXPECT_EQ(CompareFileTime(&record_after, &record_before), 0) << "not a second start";
}

// A cache whose place is taken by what the run cannot use or remove (a
// link, under Wine) runs from a fill of its own through a child, which
// goes at its end with everything of the run.
TEST_F(OneProcessTest, UnusableCacheRunsThroughAChildAndLeavesNothing) {
    if (!running_under_wine()) GTEST_SKIP() << "Windows removes the link and fills the cache";
    const process_result first = run({}, options());
    ASSERT_EQ(first.exit_code, 0u) << first.out << first.err;
    const std::wstring cache = the_cache();
    const std::wstring outside = temp / L"outside";
    ASSERT_TRUE(MoveFileW(cache.c_str(), outside.c_str()));
    ASSERT_TRUE(make_symbolic_link(cache, outside, true));

    running_process run(app, make_command_line(app, {}), options({{L"ONEFILE_PROBE_ACTION", L"sleep:300"},
                                                                  {L"ONEFILE_PROBE_EXIT", L"0x80000003"}}),
                        temp / L"run.out");
    report seen = wait_until_running(run);
    EXPECT_NE(seen["pid"], std::to_string(run.id()));
    EXPECT_EQ(seen["PELORA_ONEFILE_PARENT"], std::to_string(run.id()));
    EXPECT_EQ(processes_named(image_name), 2);
    const std::wstring used = directory_of(widen(seen["dll"]));
    EXPECT_NE(used, cache);
    EXPECT_EQ(directory_of(used), cache_root());
    ASSERT_TRUE(run.wait(60000));
    EXPECT_EQ(run.exit_code(), 0x80000003u);

    EXPECT_EQ(processes_named(image_name), 0);
    EXPECT_FALSE(path_exists(used)) << "the run's own fill goes at its end";
    EXPECT_TRUE(path_exists(outside + L"\\probe.dll")) << "nothing is changed through the link";
    EXPECT_TRUE(beside_the_cache(cache).empty()) << "nothing of the run's fill is left";
}

// Another build's directory beside the cache, a real one of 4,000 files
// (cached_many_app.exe, with the same template), goes beside the
// application and not before it: run_code is called while the directory is
// there (under its name, or already renamed aside), and it goes while the
// application runs, on the sweep's thread alone (no thread of the
// removal's own). A process the application ends once the removal is
// under way leaves the build's name on nothing (the rest of its directory
// has a name no start runs from), and a later start finishes the removal;
// one whose application returns ends once the removal is done.
TEST_F(OneProcessTest, OtherBuildGoesBesideTheApplication) {
    const std::wstring other_app = program_path(L"cached_many_app.exe");
    constexpr size_t other_files = 4000;
    // The other build's cache directory, made by a start of that build:
    // under a temporary directory of its own, then moved beside this
    // build's (whole, with its files' IDs), so that its start removes
    // nothing of this build's; or where it is, by its start there.
    const auto make_other_build = [&](bool in_place) -> std::wstring {
        const std::wstring elsewhere = temp / L"elsewhere";
        CreateDirectoryW(elsewhere.c_str(), nullptr);
        const process_result made =
            run_process(other_app, make_command_line(other_app, {}),
                        in_place ? options() : options({{L"TEMP", elsewhere}, {L"TMP", elsewhere}}));
        EXPECT_EQ(made.exit_code, 0u) << made.err;
        const std::wstring directory = directory_of(widen(parse_report(made.out)["dll"]));
        const std::wstring name = directory.substr(directory.find_last_of(L'\\') + 1);
        const std::wstring beside = cache_root() + L"\\" + name;
        if (!in_place) {
            CreateDirectoryW(cache_root().c_str(), nullptr);
            EXPECT_TRUE(MoveFileW(directory.c_str(), beside.c_str())) << GetLastError();
            remove_tree(elsewhere);
        }
        EXPECT_EQ(directory_of(directory), in_place ? cache_root() : elsewhere + L"\\cache");
        EXPECT_GE(list_tree(beside).size(), other_files);
        return beside;
    };
    // What is left under the other build's name: its directory, what it
    // was moved aside to, its lock file.
    const auto left_of = [&](const std::wstring& other) {
        const std::wstring name = other.substr(other.find_last_of(L'\\') + 1);
        std::vector<std::wstring> left;
        for (const std::wstring& entry : names_in(cache_root())) {
            if (entry.compare(0, name.size(), name) == 0) left.push_back(entry);
        }
        return left;
    };
    const auto files_left_of = [&](const std::wstring& other) {
        size_t files = 0;
        for (const std::wstring& entry : left_of(other)) {
            const std::wstring path = cache_root() + L"\\" + entry;
            if (is_directory(path)) files += list_tree(path).size();
        }
        return files;
    };
    const auto waiting_for = [](const wchar_t* action, const std::wstring& other) {
        return std::vector<std::pair<std::wstring, std::wstring>>{
            {L"ONEFILE_PROBE_ACTION", action}, {L"ONEFILE_PROBE_GONE", other}, {L"ONEFILE_PROBE_COUNT", L"1"}};
    };

    for (const start which : {start::first, start::second}) {
        SCOPED_TRACE(which == start::first ? "first start" : "second start");
        const FILETIME record_before = which == start::second ? record_time_of(the_cache()) : FILETIME{};
        const std::wstring other = make_other_build(false);
        const process_result result = run({}, options(waiting_for(L"cleared:120000", other)));
        ASSERT_EQ(result.exit_code, 0u) << result.err;
        report seen = parse_report(result.out);
        EXPECT_GE(std::stoi(seen["there"]), 1) << "the other build was removed before run_code";
        EXPECT_EQ(seen["cleared"], "1") << "the other build is still there";
        EXPECT_TRUE(beside_the_cache(the_cache()).empty());
        // The threads of a plain program that loaded the same DLL, and the
        // sweep's.
        const std::wstring host = program_path(L"probe_host.exe");
        const process_result plain =
            run_process(host, make_command_line(host, {the_cache()}), options({{L"ONEFILE_PROBE_COUNT", L"1"}}));
        ASSERT_EQ(plain.exit_code, 0u) << plain.err;
        EXPECT_LE(std::stoi(seen["threads_most"]), std::stoi(parse_report(plain.out)["threads"]) + 1)
            << "the removal started threads of its own";
        if (which == start::second) {
            const FILETIME record_after = record_time_of(the_cache());
            EXPECT_EQ(CompareFileTime(&record_after, &record_before), 0) << "not a second start";
        }
    }

    // Cut off: the application ends its process (ExitProcess) as soon as
    // the other build's name is gone, while its files are being removed.
    const std::wstring other = make_other_build(false);
    const process_result cut = run({}, options(waiting_for(L"gone:120000,exit:0", other)));
    ASSERT_EQ(cut.exit_code, 0u) << cut.err;
    EXPECT_EQ(parse_report(cut.out)["gone"], "1");
    EXPECT_FALSE(path_exists(other)) << "a directory under way to removal kept the build's name";
    const size_t files_left = files_left_of(other);
    if (files_left == 0) printf("note: the removal was not cut off midway (nothing left)\n");
    if (files_left >= other_files) printf("note: the removal was cut off before it removed a file\n");
    const process_result later = run({}, options(waiting_for(L"cleared:120000", other)));
    ASSERT_EQ(later.exit_code, 0u) << later.err;
    EXPECT_EQ(parse_report(later.out)["cleared"], "1") << "the later start did not finish the removal";
    EXPECT_TRUE(left_of(other).empty());
    EXPECT_TRUE(beside_the_cache(the_cache()).empty());

    // An application that returns from run_code at once, as a short
    // command does: its process ends once the removal is done, so an old
    // build goes even when no run lasts as long as its removal.
    EXPECT_EQ(make_other_build(false), other);
    const process_result quick = run({}, options());
    ASSERT_EQ(quick.exit_code, 0u) << quick.err;
    EXPECT_TRUE(left_of(other).empty()) << "an application that returned at once left the other build behind";
    EXPECT_TRUE(beside_the_cache(the_cache()).empty());

    // The other build's next start found nothing of its own to trust: it
    // unpacked all of it again, under its name.
    EXPECT_EQ(make_other_build(true), other);
}

}    // namespace
}    // namespace onefile_test
