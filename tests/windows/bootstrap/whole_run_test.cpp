// Real onefile executables run as a user would run them: probe_app.exe
// carries the probe DLL, a data file and a directory; no_entry_app.exe a DLL
// without run_code; damaged_app.exe a payload with a wrong checksum,
// cut_inside_app.exe one cut off inside a large file.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "whole_run.h"

#include <sddl.h>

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
    // Only the child itself is told that it is one: the application's own
    // children start as any process would.
    EXPECT_EQ(seen.count("PELORA_ONEFILE_CHILD"), 0u);
    EXPECT_EQ(seen.count("PELORA_ONEFILE_UNPACKED"), 0u);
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

// The probe's "SID:mask;" items of a DACL.
std::map<std::string, unsigned long> parse_dacl(const std::string& text) {
    std::map<std::string, unsigned long> entries;
    size_t start = 0;
    for (size_t end = text.find(';'); end != std::string::npos; start = end + 1, end = text.find(';', start)) {
        const std::string item = text.substr(start, end - start);
        const size_t colon = item.rfind(':');
        if (colon == std::string::npos) entries[item] = 0;
        else entries[item.substr(0, colon)] = std::stoul(item.substr(colon + 1), nullptr, 16);
    }
    return entries;
}

std::string own_user_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    alignas(8) unsigned char buffer[256];
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
    const std::string sid = narrow(text != nullptr ? text : L"");
    LocalFree(text);
    return sid;
}

// The unpack directory grants full access to the user and the system and to
// nobody else, whatever the temporary directory grants. Under Wine the
// DACL becomes Unix mode bits (the directory's 0750, which reads back as
// exactly these two entries); files and directories below, which Windows
// gives the same entries by inheritance, read back there with an Everyone
// entry for reading, so below the directory the test asks only that nobody
// else may change anything.
TEST_F(WholeRunTest, TargetDirectoryIsTheUsersAndTheSystemsAlone) {
    const process_result result = run({}, options());
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    report seen = parse_report(result.out);
    const std::string user = own_user_sid();
    constexpr unsigned long full_access = FILE_ALL_ACCESS;
    EXPECT_EQ(parse_dacl(seen["dacl[.]"]),
              (std::map<std::string, unsigned long>{{"S-1-5-18", full_access}, {user, full_access}}))
        << seen["dacl[.]"];
    constexpr unsigned long read_and_execute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
    for (const char* below : {"dacl[probe.dll]", "dacl[assets]"}) {
        const std::map<std::string, unsigned long> entries = parse_dacl(seen[below]);
        EXPECT_EQ(entries.count(user), 1u) << below << " " << seen[below];
        for (const auto& [sid, mask] : entries) {
            if (sid != user && sid != "S-1-5-18") EXPECT_EQ(mask & ~read_and_execute, 0u) << below << " " << sid;
        }
    }
}

// A directory of the run's name made before the run (someone who guessed or
// raced for it) is never used: the run fails, naming it, and writes nothing
// into it and deletes nothing of it. fixed_directory_app.exe is probe_app
// with the fixed target directory name "onefile_fixed".
class ExistingTargetTest : public WholeRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ExistingTargetTest, IsRefusedAndLeftAsItWas) {
    app = program_path(L"fixed_directory_app.exe");
    const std::wstring fixed = temp / L"onefile_fixed";
    const bool as_directory = GetParam();
    if (as_directory) write_file(fixed + L"\\probe.dll", "someone else's DLL");
    else write_file(fixed, "a file of that name");
    const std::vector<std::pair<std::wstring, std::string>> before = leftovers();

    const process_result result = run({}, options());
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error, couldn't create target directory '" + narrow(fixed) + "' ([Error 183] " +
                              system_message(ERROR_ALREADY_EXISTS) + ")\n");
    EXPECT_EQ(leftovers(), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExistingTargetTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Directory" : "File"); });

TEST_F(WholeRunTest, FixedTargetDirectoryRunsWhenItIsFree) {
    app = program_path(L"fixed_directory_app.exe");
    const process_result result = run({}, options());
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_EQ(parse_report(result.out)["dll"], narrow(temp / L"onefile_fixed\\probe.dll"));
    EXPECT_TRUE(names_in(temp.path()).empty());
}

// deep_app.exe holds the deepest tree a name allows: 511 directories, one in
// the other, and a file, 1023 units in all.
TEST_F(WholeRunTest, DeepestTreeUnpacksRunsAndIsDeleted) {
    app = program_path(L"deep_app.exe");
    const process_result result = run({}, options());
    ASSERT_EQ(result.exit_code, 0u) << result.out.substr(0, 2000) << result.err;
    std::wstring deepest = L"d";
    for (int i = 0; i < 510; ++i) deepest += L"\\a";
    deepest += L"\\f";
    ASSERT_EQ(deepest.size(), 1023u);
    EXPECT_EQ(parse_report(result.out)["file[" + narrow(deepest) + "]"], "hello from a data file");
    EXPECT_TRUE(names_in(temp.path()).empty());
}

// A normal start loads no part of the shell: shell32 brings user32, gdi32,
// ole32 and a dozen more DLLs with it, about 20 ms under Wine. (user32 comes
// in all the same, on the end-session window's own thread.)
TEST_F(WholeRunTest, ParentLoadsNoShellModules) {
    const process_result result = run({L"one"}, options());
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    const std::string modules = parse_report(result.out)["parent_modules"];
    ASSERT_NE(modules.find("kernel32.dll,"), std::string::npos) << modules;
    for (const char* name : {"shell32.dll,", "shlwapi.dll,", "ole32.dll,"}) {
        EXPECT_EQ(modules.find(name), std::string::npos) << modules;
    }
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

// A crash in the application reaches the filter it set for unhandled
// exceptions (crash reporters rely on it), through the bootstrap's frames
// below run_code, and the run ends with the exception's status.
TEST_F(WholeRunTest, CrashInTheApplicationReachesItsFilterAndEndsWithItsStatus) {
    const process_result result = run({}, options({{L"ONEFILE_PROBE_ACTION", L"crash"}}));
    EXPECT_EQ(result.exit_code, 0xC0000005u);
    EXPECT_NE(result.out.find("filter=0xC0000005\n"), std::string::npos) << result.out;
    EXPECT_TRUE(leftovers().empty());
}

// Damaged payloads never run the application and leave nothing: one whose
// checksum is wrong, found once both files are written, and one cut off
// inside a file that a writer thread still holds open when the decoder
// fails.
class DamagedPayloadTest : public WholeRunTest, public ::testing::WithParamInterface<const wchar_t*> {};

TEST_P(DamagedPayloadTest, NeverRunsTheApplicationAndLeavesNothing) {
    app = program_path(GetParam());
    const process_result result = run({}, options());
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "Error, couldn't decode attached data.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(names_in(temp.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Apps, DamagedPayloadTest, ::testing::Values(L"damaged_app.exe", L"cut_inside_app.exe"));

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

// A process started as a child (PELORA_ONEFILE_CHILD) that cannot find its
// parent fails instead of becoming a parent itself, which could go on
// without end. It creates nothing and starts nothing.
class UnconfirmedChildTest : public WholeRunTest, public ::testing::WithParamInterface<std::wstring> {};

DWORD ended_process_id() {
    // holder.exe without arguments returns at once.
    const std::wstring holder = program_path(L"holder.exe");
    std::wstring line = holder;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(
        CreateProcessW(holder.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return info.dwProcessId;
}

TEST_P(UnconfirmedChildTest, FailsWithoutStartingAnything) {
    std::wstring claim = GetParam();
    if (claim == L"self") claim = std::to_wstring(GetCurrentProcessId());
    if (claim == L"ended") claim = std::to_wstring(ended_process_id());
    std::vector<std::pair<std::wstring, std::wstring>> env = {{L"PELORA_ONEFILE_CHILD", claim}};
    if (claim != L"absent") env.emplace_back(L"PELORA_ONEFILE_PARENT", claim);
    const process_result result = run({L"x"}, options(env));
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "Error, couldn't confirm the parent process of this child process.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(names_in(temp.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Claims, UnconfirmedChildTest,
                         ::testing::Values(L"ended", L"self", L"garbage", L"absent"));

// A run of the same executable that lives until the test lets it go: a
// real parent to name in PELORA_ONEFILE_PARENT. Its application reads its
// standard input, a pipe held here, to the end, so the run ends (and
// cleans up as any run does) once end() or the destructor closes the pipe,
// or once this process ends. Ready when its application has reported: its
// directory is complete then. Started with this process's environment,
// changed for the moment of the start.
class LiveRun {
public:
    LiveRun(const std::wstring& app, const std::wstring& temp, const std::wstring& command_line = L"") {
        const std::vector<std::pair<const wchar_t*, const wchar_t*>> changes = {
            {L"TEMP", temp.c_str()}, {L"TMP", temp.c_str()}, {L"ONEFILE_PROBE_ACTION", L"stdin"}};
        std::vector<std::pair<std::wstring, std::wstring>> saved;
        for (const auto& [name, value] : changes) {
            wchar_t old[32768];
            const DWORD length = GetEnvironmentVariableW(name, old, 32768);
            saved.emplace_back(name, length > 0 ? std::wstring(old, length) : std::wstring());
            SetEnvironmentVariableW(name, value);
        }
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        HANDLE input_read = nullptr, output_write = nullptr;
        CreatePipe(&input_read, &input_, &inheritable, 0);
        CreatePipe(&output_, &output_write, &inheritable, 0);
        SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input_read;
        startup.hStdOutput = startup.hStdError = output_write;
        std::wstring line = command_line.empty() ? quote_argument(app) : command_line;
        EXPECT_TRUE(
            CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info_));
        CloseHandle(input_read);
        CloseHandle(output_write);
        for (const auto& [name, value] : saved) SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
        // The report's "pid=" line comes after everything that describes
        // the directory.
        char buffer[4096];
        DWORD got = 0;
        while (output_text_.find("\npid=") == std::string::npos ||
               output_text_.find('\n', output_text_.find("\npid=") + 1) == std::string::npos) {
            if (!ReadFile(output_, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
            for (DWORD i = 0; i < got; ++i) {
                if (buffer[i] != '\r') output_text_.push_back(buffer[i]);
            }
        }
        report_ = parse_report(output_text_);
        EXPECT_EQ(report_.count("pid"), 1u) << "the live run never reported: " << output_text_;
    }
    ~LiveRun() { end(); }

    // Lets the run end and waits for it.
    void end() {
        if (info_.hProcess == nullptr) return;
        CloseHandle(input_);
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(output_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        }
        CloseHandle(output_);
        EXPECT_EQ(WaitForSingleObject(info_.hProcess, 60000), WAIT_OBJECT_0) << "the live run did not end";
        CloseHandle(info_.hThread);
        CloseHandle(info_.hProcess);
        info_ = {};
    }
    std::wstring id() const { return std::to_wstring(info_.dwProcessId); }
    // A variable of the live run's child, as its application reported it.
    std::wstring value(const std::string& name) const {
        const auto found = report_.find(name);
        return found == report_.end() ? L"" : widen(found->second);
    }
    std::wstring directory() const { return directory_of(value("dll")); }

private:
    PROCESS_INFORMATION info_{};
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
    std::string output_text_;
    report report_;
};

// The variables of a child of the live run, with an inheritable signal
// that is set: all a child needs to run the application from the live
// run's directory, the marker PELORA_ONEFILE_CHILD aside.
std::vector<std::pair<std::wstring, std::wstring>> child_variables(const LiveRun& live, HANDLE unpacked) {
    return {{L"PELORA_ONEFILE_PARENT", live.id()},
            {L"PELORA_ONEFILE_TIME_US", live.value("PELORA_ONEFILE_TIME_US")},
            {L"PELORA_ONEFILE_RANDOM", live.value("PELORA_ONEFILE_RANDOM")},
            {L"PELORA_ONEFILE_UNPACKED", std::to_wstring(reinterpret_cast<uintptr_t>(unpacked))}};
}

// The marker must name the parent the child claims: with everything else
// a real child has, a marker that names the live run lets the child run
// the application from the live run's directory, and one that names any
// other process (or none that runs) fails it before it loads anything.
TEST_F(WholeRunTest, ChildMarkerMustNameTheClaimedParent) {
    const LiveRun live(app, temp.path());
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE unpacked = CreateEventW(&inheritable, TRUE, TRUE, nullptr);
    ASSERT_NE(unpacked, nullptr);
    auto env = child_variables(live, unpacked);
    env.emplace_back(L"PELORA_ONEFILE_CHILD", live.id());
    const process_result named = run({}, options(env));
    ASSERT_EQ(named.exit_code, 0u) << named.out << named.err;
    EXPECT_EQ(directory_of(widen(parse_report(named.out)["dll"])), live.directory());

    for (const std::wstring& other : {live.id() + L"0", std::to_wstring(GetCurrentProcessId()), std::wstring(L"x")}) {
        SCOPED_TRACE("marker " + narrow(other));
        env.back().second = other;
        const process_result result = run({}, options(env));
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.out, "Error, couldn't confirm the parent process of this child process.\n");
        EXPECT_EQ(result.err, "");
    }
    CloseHandle(unpacked);
}

// A process of the application that starts the executable again (with the
// variables it inherited) runs from the running parent's directory, also
// when it names the executable in another form than the one the parent was
// started by: the same file, told by the canonical forms of both paths. A
// copy of the executable elsewhere is another file, and runs as a parent.
struct path_form_case {
    const char* name;
    bool same_file;
};

class OtherPathFormTest : public WholeRunTest, public ::testing::WithParamInterface<path_form_case> {};

TEST_P(OtherPathFormTest, NamesTheParentOnlyWhenItIsTheSameFile) {
    const scratch_directory place;
    const std::wstring started = place / L"Probe Application.exe";
    ASSERT_TRUE(CopyFileW(app.c_str(), started.c_str(), FALSE));
    const std::string form = GetParam().name;
    std::wstring other;
    if (form == "OtherCase") {
        other = started;
        CharUpperBuffW(other.data(), static_cast<DWORD>(other.size()));
    } else if (form == "ShortName") {
        // (Wine gives a process started by its short name the long name as
        // its module's: there only the case form takes the slow comparison.)
        wchar_t short_path[MAX_PATH];
        const DWORD length = GetShortPathNameW(started.c_str(), short_path, MAX_PATH);
        ASSERT_GT(length, 0u);
        other.assign(short_path, length);
    } else {
        other = place / L"Copy.exe";
        ASSERT_TRUE(CopyFileW(app.c_str(), other.c_str(), FALSE));
    }
    ASSERT_NE(other, started);
    {
        const LiveRun live(started, temp.path());
        // No signal: a process of the application's finds the directory complete.
        auto env = child_variables(live, nullptr);
        env.pop_back();
        const process_result result = run_process(other, quote_argument(other), options(env));
        ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
        report seen = parse_report(result.out);
        EXPECT_EQ(directory_of(widen(seen["dll"])) == live.directory(), GetParam().same_file) << seen["dll"];
        EXPECT_EQ(seen["PELORA_ONEFILE_PARENT"] == narrow(live.id()), GetParam().same_file);
    }
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, OtherPathFormTest,
                         ::testing::Values(path_form_case{"OtherCase", true}, path_form_case{"ShortName", true},
                                           path_form_case{"OtherFile", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A child waits for the parent's signal (an inherited event) before it uses
// the target directory. With a real parent and its directory named, a value that does not
// name an inherited event is not the parent's, and a child started by a
// parent has one (an empty value counts as none): the child fails as one
// that cannot confirm its parent, and loads nothing.
class ForgedUnpackedSignalTest : public WholeRunTest, public ::testing::WithParamInterface<std::wstring> {};

TEST_P(ForgedUnpackedSignalTest, FailsWithoutLoadingAnything) {
    // An inheritable handle that is no event: the child inherits it under
    // the same value.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE file = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::wstring value = GetParam();
    if (value == L"file") value = std::to_wstring(reinterpret_cast<uintptr_t>(file));
    const LiveRun live(app, temp.path());
    auto env = child_variables(live, nullptr);
    env.back().second = value;
    env.emplace_back(L"PELORA_ONEFILE_CHILD", live.id());
    const process_result result = run({}, options(env));
    CloseHandle(file);
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "Error, couldn't confirm the parent process of this child process.\n");
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Values, ForgedUnpackedSignalTest,
                         ::testing::Values(L"garbage", L"012", L"4x", L"99999999999999999999999",
                                           L"65532", L"file", L""));

// A parent that ends before it signals has failed or been stopped, and its
// directory may be half-written: the waiting child waits for as long as
// the parent lives, then ends with the status of an interrupted program
// and never runs the application.
TEST_F(WholeRunTest, ChildWhoseParentEndsBeforeTheSignalRunsNothing) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE never_set = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(never_set, nullptr);
    LiveRun live(app, temp.path());
    auto env = child_variables(live, never_set);
    env.emplace_back(L"PELORA_ONEFILE_CHILD", live.id());
    const scratch_directory work;
    running_process child(app, quote_argument(app), options(env), work / L"child.out");
    CloseHandle(never_set);
    // Still waiting a second later, however soon it would otherwise end.
    EXPECT_FALSE(child.wait(1000)) << child.output();
    live.end();
    ASSERT_TRUE(child.wait(60000));
    EXPECT_EQ(child.exit_code(), 0xC000013Au);
    EXPECT_EQ(child.output(), "");
}

// With a real parent named, values of the directory name that no parent
// writes ("x\..\elsewhere") are not taken: the child does not load a DLL
// from another directory, it finds none.
TEST_F(WholeRunTest, ForgedRandomValueDoesNotRedirectTheChild) {
    const std::wstring elsewhere = temp / L"elsewhere";
    ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(program_path(L"no_entry.dll").c_str(), (elsewhere + L"\\probe.dll").c_str(), FALSE));
    const LiveRun live(app, temp.path());
    const process_result result = run({}, options({{L"PELORA_ONEFILE_PARENT", live.id()},
                                                   {L"PELORA_ONEFILE_TIME_US", L"123456"},
                                                   {L"PELORA_ONEFILE_RANDOM", LR"(x\..\elsewhere)"}}));
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Error, load DLL. ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find("elsewhere"), std::string::npos) << result.err;
}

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
    // The child's line is built before anything is unpacked (the child
    // starts beside the unpacking): nothing was written.
    EXPECT_TRUE(names_in(temp.path()).empty());
}

// A helper the application started keeps one of its files open after the
// application has ended (for longer than any run may take; the test ends
// it): the run gives up on the file after its retries and ends with the
// application's status while the holder still holds the file. The
// directory stays for a later start to remove.
TEST_F(WholeRunTest, FileHeldOpenAfterTheChildEndsDoesNotHoldUpTheRun) {
    const process_result result = run({}, options({{L"ONEFILE_PROBE_ACTION", L"hold:120000"},
                                                   {L"ONEFILE_PROBE_HOLDER", program_path(L"holder.exe")},
                                                   {L"ONEFILE_PROBE_EXIT", L"5"}}));
    const std::string holder_id = parse_report(result.out)["holder_pid"];
    ASSERT_FALSE(holder_id.empty()) << result.out;
    const ended_with_scope holder_ended(std::stoul(holder_id));
    const HANDLE holder = OpenProcess(SYNCHRONIZE, FALSE, std::stoul(holder_id));
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(WaitForSingleObject(holder, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the run ended after the holder";
    CloseHandle(holder);
    EXPECT_EQ(result.exit_code, 5u) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(leftovers().empty());
}

TEST_F(WholeRunTest, ConcurrentRunsUseDistinctDirectoriesAndCleanUp) {
    constexpr int runs = 20;
    const std::vector<process_result> results = run_concurrently(runs);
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
