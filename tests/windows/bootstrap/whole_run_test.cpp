// Real onefile executables run as a user would run them: probe_app.exe
// carries the probe DLL, a data file and a directory; no_entry_app.exe a DLL
// without run_code; damaged_app.exe a payload with a wrong checksum.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "whole_run.h"

namespace onefile_test {
namespace {

TEST_F(WholeRunTest, ApplicationSeesItsFilesPathsAndVariables) {
    const process_result result = run({L"one", L"two words"}, options());
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    report seen = parse_report(result.out);

    const std::wstring dll = widen(seen["dll"]);
    const std::wstring target = directory_of(dll);
    EXPECT_EQ(dll, target + L"\\probe.dll");
    EXPECT_EQ(directory_of(target), temp.path());

    // onefile_{PID}_{TIME_US}_{RANDOM}, with the parent's values.
    const std::string name = narrow(target.substr(target.find_last_of(L'\\') + 1));
    const std::string expected_name = "onefile_" + seen["PELORA_ONEFILE_PARENT"] + "_" +
                                      seen["PELORA_ONEFILE_TIME_US"] + "_" + seen["PELORA_ONEFILE_RANDOM"];
    EXPECT_EQ(name, expected_name);
    EXPECT_EQ(seen["PELORA_ONEFILE_TIME_US"].size(), 6u);
    EXPECT_EQ(seen["PELORA_ONEFILE_RANDOM"].size(), 11u);
    EXPECT_NE(seen["PELORA_ONEFILE_PARENT"], seen["pid"]);
    EXPECT_EQ(seen.count("PELORA_ONEFILE_START"), 0u);
    EXPECT_EQ(seen["PELORA_ONEFILE_DIRECTORY"], narrow(program_directory()));
    EXPECT_EQ(seen["PELORA_ORIGINAL_ARGV0"], narrow(app));
    // The child is the same executable, started by its module name.
    EXPECT_EQ(seen["module"], narrow(app));
    EXPECT_EQ(seen["argv[0]"], hex(app));
    EXPECT_EQ(seen["argv[1]"], hex(L"one"));
    EXPECT_EQ(seen["argv[2]"], hex(L"two words"));
    EXPECT_EQ(seen["argc"], "3");
    // The files the application was packed with were there while it ran,
    // and nothing is left now.
    EXPECT_EQ(seen["file[data.txt]"], "hello from a data file");
    EXPECT_EQ(seen["file[assets\\nested.txt]"], "nested asset");
    EXPECT_EQ(seen.count("file[probe.dll]"), 1u);
    EXPECT_TRUE(leftovers().empty());
}

// Arguments the child's run_code must receive exactly as the user gave them.
class ArgumentTest : public WholeRunTest, public ::testing::WithParamInterface<std::vector<std::wstring>> {};

void expect_arguments_arrive(const process_result& result, const std::vector<std::wstring>& arguments) {
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    report seen = parse_report(result.out);
    ASSERT_EQ(seen["argc"], std::to_string(arguments.size() + 1)) << result.out;
    for (size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_EQ(seen["argv[" + std::to_string(i + 1) + "]"], hex(arguments[i])) << "argument " << i + 1;
    }
}

TEST_P(ArgumentTest, ReachRunCodeUnchanged) {
    expect_arguments_arrive(run(GetParam(), options()), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, ArgumentTest,
    ::testing::Values(std::vector<std::wstring>{LR"(abc)", LR"(a\b)", LR"(a b)", LR"(a"b)", LR"(a\"b)"},
                      std::vector<std::wstring>{LR"(a b\)", LR"(a\\b c)", LR"(\\\)", LR"(end\\)"},
                      std::vector<std::wstring>{L"tab\there", L"line\nfeed", L"vertical\vtab", L"cr\rff\f"},
                      std::vector<std::wstring>{L"", L"between empty", L"", L""},
                      std::vector<std::wstring>{L"\"", L"\"\"", L"\\\"", L" "},
                      std::vector<std::wstring>{L"na\u00efve", L"\u65e5\u672c\u8a9e", L"\U0001F600 emoji"}));

TEST_F(WholeRunTest, RandomArgumentVectorsReachRunCodeUnchanged) {
    const uint32_t seed = random_seed();
    SCOPED_TRACE(replay_note(seed));
    std::mt19937 random(seed);
    const std::wstring alphabet = L"ab \t\"\\\\\\\x00e9";
    for (int round = 0; round < 25; ++round) {
        std::vector<std::wstring> arguments(random() % 5);
        for (auto& argument : arguments) {
            const size_t length = random() % 7;
            for (size_t i = 0; i < length; ++i) argument.push_back(alphabet[random() % alphabet.size()]);
        }
        SCOPED_TRACE("round " + std::to_string(round));
        expect_arguments_arrive(run(arguments, options()), arguments);
    }
}

class ExitStatusTest : public WholeRunTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(ExitStatusTest, RunCodeResultIsTheParentsStatus) {
    const process_result result =
        run({}, options({{L"ONEFILE_PROBE_EXIT", L"0x" + [](DWORD v) {
                              wchar_t text[16];
                              swprintf(text, 16, L"%08lX", v);
                              return std::wstring(text);
                          }(GetParam())}}));
    EXPECT_EQ(result.exit_code, GetParam()) << result.out << result.err;
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, ExitStatusTest,
                         ::testing::Values(0u, 7u, 0x7FFFFFFFu, 0x80000000u, 0xC0000005u));

TEST_F(WholeRunTest, MainDllWithoutRunCodeFailsInTheChildAndLeavesNothing) {
    app = program_path(L"no_entry_app.exe");
    const process_result result = run({}, options());
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "Error, DLL entry point not found.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(WholeRunTest, DamagedPayloadNeverRunsTheApplication) {
    app = program_path(L"damaged_app.exe");
    const process_result result = run({}, options());
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "Error, couldn't decode attached data.\n");
    EXPECT_EQ(result.err, "");
}

// Whatever the variable claims, a process that is not a live copy of this
// executable is no parent.
class FalseParentTest : public WholeRunTest, public ::testing::WithParamInterface<std::wstring> {};

TEST_P(FalseParentTest, RunsInParentMode) {
    std::wstring claim = GetParam();
    if (claim == L"self") claim = std::to_wstring(GetCurrentProcessId());    // a live, unrelated executable
    if (claim == L"ended") {
        // The id of a process that has just ended (holder.exe without
        // arguments returns at once).
        const std::wstring holder = program_path(L"holder.exe");
        std::wstring line = holder;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(holder.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &info));
        WaitForSingleObject(info.hProcess, INFINITE);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        claim = std::to_wstring(info.dwProcessId);
    }
    const process_result result = run({L"x"}, options({{L"PELORA_ONEFILE_PARENT", claim}}));
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    report seen = parse_report(result.out);
    EXPECT_NE(seen["PELORA_ONEFILE_PARENT"], narrow(claim));
    EXPECT_EQ(seen["argv[1]"], hex(L"x"));
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Claims, FalseParentTest,
                         ::testing::Values(L"", L"garbage", L"12a", L"12 ", L"99999999999", L"self", L"ended"));

TEST_F(WholeRunTest, ValuesLeftByAnOuterRunAreReplaced) {
    const process_result result = run({}, options({{L"PELORA_ONEFILE_START", L"1"},
                                                   {L"PELORA_ONEFILE_TIME_US", L"not-a-time"},
                                                   {L"PELORA_ONEFILE_RANDOM", L"outer-token"}}));
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    report seen = parse_report(result.out);
    EXPECT_EQ(seen.count("PELORA_ONEFILE_START"), 0u);
    EXPECT_EQ(seen["PELORA_ONEFILE_TIME_US"].size(), 6u);
    EXPECT_EQ(seen["PELORA_ONEFILE_RANDOM"].size(), 11u);
    EXPECT_EQ(seen["dll"].find("outer-token"), std::string::npos);
}

TEST_F(WholeRunTest, ProgramInADriveRootPublishesTheDriveAlone) {
    const std::wstring in_root = L"C:\\onefile_root_test_" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    ASSERT_TRUE(CopyFileW(app.c_str(), in_root.c_str(), FALSE));
    app = in_root;
    const process_result result = run({}, options());
    DeleteFileW(in_root.c_str());
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_EQ(parse_report(result.out)["PELORA_ONEFILE_DIRECTORY"], "C:");
}

TEST_F(WholeRunTest, StartedThroughARelativePathFromADirectoryWithSpaces) {
    const std::wstring folder = temp / L"dir with spaces";
    CreateDirectoryW(folder.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(app.c_str(), (folder + L"\\my app.exe").c_str(), FALSE));
    // As from a shell in the temporary directory: the system looks for a
    // relative program name from the starter's current directory.
    ASSERT_TRUE(SetCurrentDirectoryW(temp.path().c_str()));
    const process_result result = run_process(L"", LR"("dir with spaces\my app.exe" "an arg")", options());
    SetCurrentDirectoryW(program_directory().c_str());
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    report seen = parse_report(result.out);
    EXPECT_EQ(seen["argv[0]"], hex(folder + L"\\my app.exe"));
    EXPECT_EQ(seen["argv[1]"], hex(L"an arg"));
    EXPECT_EQ(seen["PELORA_ORIGINAL_ARGV0"], R"(dir with spaces\my app.exe)");
    EXPECT_EQ(seen["PELORA_ONEFILE_DIRECTORY"], narrow(folder));
    DeleteFileW((folder + L"\\my app.exe").c_str());
    RemoveDirectoryW(folder.c_str());
    EXPECT_TRUE(leftovers().empty());
}

// The child's command line is the module path, a blank and the arguments;
// the parent here is started with a one-letter first argument, so its own
// line stays within what the system accepts while the child's grows.
process_result run_with_child_line_length(const std::wstring& app, size_t child_length, const process_options& o) {
    const std::wstring argument(child_length - app.size() - 1, L'a');
    return run_process(app, L"x " + argument, o);
}

// (Wine accepts a new process's command line of 32767 units, so the
// system's own refusal of a line that fits the buffer cannot be shown here.)
TEST_F(WholeRunTest, ChildLineLongerThanItsBufferStopsSilently) {
    const process_result result = run_with_child_line_length(app, 32768, options());
    EXPECT_NE(result.exit_code, 0u);
    EXPECT_NE(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST_F(WholeRunTest, FileHeldOpenAfterTheChildEndsDoesNotHoldUpTheRun) {
    const ULONGLONG start = GetTickCount64();
    const process_result result = run({}, options({{L"ONEFILE_PROBE_ACTION", L"hold:8000"},
                                                   {L"ONEFILE_PROBE_HOLDER", program_path(L"holder.exe")},
                                                   {L"ONEFILE_PROBE_EXIT", L"5"}}));
    EXPECT_EQ(result.exit_code, 5u) << result.out;
    EXPECT_EQ(parse_report(result.out)["holder"], "started");
    EXPECT_EQ(result.err, "");
    // The run gave up on the held file (about 2 s of retries) long before
    // the holder let go of it.
    EXPECT_LT(GetTickCount64() - start, 7000u);
    EXPECT_FALSE(leftovers().empty());
    Sleep(8000);
}

TEST_F(WholeRunTest, ConcurrentRunsUseDistinctDirectoriesAndCleanUp) {
    constexpr int runs = 20;
    std::vector<process_result> results(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
        threads.emplace_back([&, i] {
            results[i] = run({std::to_wstring(i)}, options({{L"ONEFILE_PROBE_EXIT", std::to_wstring(100 + i)}}));
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> directories;
    for (int i = 0; i < runs; ++i) {
        EXPECT_EQ(results[i].exit_code, static_cast<DWORD>(100 + i)) << results[i].out << results[i].err;
        report seen = parse_report(results[i].out);
        EXPECT_EQ(seen["argv[1]"], hex(std::to_wstring(i)));
        directories.insert(narrow(directory_of(widen(seen["dll"]))));
    }
    EXPECT_EQ(directories.size(), static_cast<size_t>(runs));
    EXPECT_TRUE(leftovers().empty());
}

}    // namespace
}    // namespace onefile_test
