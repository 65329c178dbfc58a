/*
 * Starts programs for tests, collects their output and exit codes, and supplies the file, link,
 * text and lock helpers used around them. run_process goes through run_process_once, where two
 * threads empty the output pipes while the caller's thread waits for the end, and it repeats a run
 * that Wine failed to start. running_process sends the output to a file instead, so a test can
 * read it while the program runs; both get their environment from make_environment_block. Under
 * Wine, links and host commands go through Linux programs, whose effect is awaited by polling for
 * a name.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <stdio.h>

#include <atomic>
#include <thread>

namespace onefile_test {

namespace {

// Reads a pipe to its end on a thread of its own, so a child that fills one
// pipe cannot block while we wait on the other.
//
// Once the program has ended (ended_at is set), what it wrote is all in the
// pipe; a process it left behind may hold the pipe open far longer (Wine's
// desktop process once kept a run's output pipe open until it was itself
// ended, with the test waiting), so reading stops 5 s after the end. A pipe
// is peeked at, not read, until data is there: a read would not return.
void drain_pipe(HANDLE pipe, std::string* sink, const std::atomic<ULONGLONG>* ended_at) {
    // The limit counts only while the pipe is empty: as long as a peek finds data, the loop reads
    // on without looking at the clock.
    constexpr ULONGLONG after_end_ms = 5000;
    char buffer[4096];
    for (;;) {
        DWORD available = 0;
        // Fails once every writer has closed the pipe and it is empty.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return;
        if (available > 0) {
            DWORD got = 0;
            // Asks for no more than the peek found, so the read returns at once: 10000 waiting
            // bytes are taken as 4096, 4096 and 1808.
            if (!ReadFile(pipe, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr)) return;
            sink->append(buffer, got);
            continue;
        }
        // 0 means that the program has not ended yet, so there is no limit to the wait.
        const ULONGLONG ended = ended_at->load();
        if (ended != 0 && GetTickCount64() - ended > after_end_ms) return;
        Sleep(2);
    }
}

// This process's environment with the requested changes, as a block for
// CreateProcessW.
std::vector<wchar_t> make_environment_block(const process_options& options) {
    std::vector<std::wstring> entries;
    wchar_t* const current = GetEnvironmentStringsW();
    // Each entry ends in a 0 unit and an empty entry ends the block, so the step is the entry's
    // length and one more.
    for (const wchar_t* p = current; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(current);

    auto name_of = [](const std::wstring& entry) {
        // Entries such as "=C:=C:\x" begin with "=": the name runs to the next one.
        const size_t eq = entry.find(L'=', 1);
        // "=C:=C:\x" gives "=C:". Without a second "=", eq is npos and the whole entry is taken as
        // the name.
        return entry.substr(0, eq);
    };
    auto same_name = [](const std::wstring& a, const std::wstring& b) {
        // Windows treats names that differ only in case as the same variable, so setting "temp"
        // must replace "TEMP" and not add a second entry.
        return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
    };
    auto remove = [&](const std::wstring& name) {
        // The index stays where it is after an erase, because the next entry has moved into that
        // place; stepping on would skip it.
        for (size_t i = 0; i < entries.size();) {
            if (same_name(name_of(entries[i]), name)) entries.erase(entries.begin() + i);
            else ++i;
        }
    };
    // Removals come first, so a name that is in both unset_env and set_env ends up set.
    for (const auto& name : options.unset_env) remove(name);
    for (const auto& [name, value] : options.set_env) {
        // Removing the name before adding it keeps one entry per name, and the last of several
        // values in set_env wins.
        remove(name);
        entries.push_back(name + L"=" + value);
    }
    std::vector<wchar_t> block;
    for (const auto& entry : entries) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

std::string normalize_line_ends(const std::string& text) {
    std::string normalized;
    normalized.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a "\r" directly before "\n" is dropped: "a\r\r\n" becomes "a\r\n", and a lone "\r"
        // stays.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        normalized.push_back(text[i]);
    }
    return normalized;
}

// One start of the program. A failed start is reported in start_error and
// leaves the result empty; the caller decides whether it is a test failure.
process_result run_process_once(const std::wstring& application, const std::wstring& command_line,
                                const process_options& options, DWORD* start_error, DWORD* process_id) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    CreatePipe(&out_read, &out_write, &inheritable, 0);
    CreatePipe(&err_read, &err_write, &inheritable, 0);
    // All four pipe ends were created inheritable; the child is to get the write ends only, so the
    // read ends are taken out of inheritance again before the start.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;

    std::vector<wchar_t> environment = make_environment_block(options);
    // CreateProcessW may write into its command line buffer, so it gets a copy and the caller's
    // string stays as it was.
    std::wstring writable_command_line = command_line;
    PROCESS_INFORMATION info{};
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (options.while_suspended ? CREATE_SUSPENDED : 0);
    // With an empty application the program is taken from the first word of the command line.
    // Handles are inherited, as the standard handles in startup require.
    const BOOL started = CreateProcessW(
        application.empty() ? nullptr : application.c_str(), writable_command_line.data(), nullptr, nullptr, TRUE, flags,
        environment.data(), options.current_directory.empty() ? nullptr : options.current_directory.c_str(),
        &startup, &info);
    *start_error = started ? 0 : GetLastError();
    *process_id = started ? info.dwProcessId : 0;
    // The child has its own copies by now. If this process kept its write ends, the pipes would
    // never count as closed, and drain_pipe would go on until its limit after each program's end.
    CloseHandle(out_write);
    CloseHandle(err_write);
    CloseHandle(null_input);

    process_result result;
    if (!started) {
        CloseHandle(out_read);
        CloseHandle(err_read);
        // There is no exit code to report; the caller tells a failed start from a program that
        // returned this value by start_error.
        result.exit_code = 0xFFFFFFFF;
        return result;
    }
    // Shared by both readers. Each writes to a string of its own in result, which this thread
    // leaves alone until the readers are joined.
    std::atomic<ULONGLONG> ended_at{0};
    std::thread out_reader(drain_pipe, out_read, &result.out, &ended_at);
    std::thread err_reader(drain_pipe, err_read, &result.err, &ended_at);
    if (options.while_suspended) {
        // The process exists here but its first thread has not run yet, so the callback can act on
        // it before any of its code does. The readers are already at work.
        options.while_suspended(info);
        ResumeThread(info.hThread);
    }
    if (WaitForSingleObject(info.hProcess, options.timeout_ms) != WAIT_OBJECT_0) {
        ADD_FAILURE() << narrow(command_line) << " did not end within " << options.timeout_ms << " ms";
        // Termination is only requested here and the call returns early; without the second wait
        // the exit code could still read as that of a running process. A run that timed out
        // reports 0xDEAD.
        TerminateProcess(info.hProcess, 0xDEAD);
        WaitForSingleObject(info.hProcess, INFINITE);
    }
    GetExitCodeProcess(info.hProcess, &result.exit_code);
    // Starts the readers' time limit, so it must come before the joins: with a left-behind process
    // holding a pipe open, they would otherwise wait without end.
    ended_at.store(GetTickCount64());
    out_reader.join();
    err_reader.join();
    CloseHandle(out_read);
    CloseHandle(err_read);
    // Done on the whole text after the joins, so a "\r\n" that was split between two reads is
    // found too.
    result.out = normalize_line_ends(result.out);
    result.err = normalize_line_ends(result.err);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return result;
}

// ERROR_INTERNAL_ERROR, what Wine gives a process it fails to start.
constexpr DWORD wine_start_failure = 1359;

bool child_start_failed_in_wine(const process_result& result) {
    // Both signs are needed, the exit code and the message; rfind with position 0 matches at the
    // very start of the text only, so the same words further down do not count.
    return result.exit_code == 2 &&
           result.err.rfind("Error, couldn't launch child ([Error 1359] ", 0) == 0;
}

// The directory a program started with this environment block takes as its
// temporary directory, found the way GetTempPathW finds it: TMP, then TEMP,
// then USERPROFILE (the first that is set and not empty), else the Windows
// directory. Read from the block the program is given, where a name that
// set_env gives twice holds the value that won there (the last). Should a
// block hold a name twice, the process reads the first entry: Wine 8 passes
// such a block on whole, and in the new process GetEnvironmentVariableW and
// GetTempPathW return its first entry of the name, compared without case
// (measured with TMP twice in either order, and with "tmp" before "TMP").
std::wstring temporary_directory_of(const std::vector<wchar_t>& block) {
    for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
        const size_t name_length = wcslen(name);
        for (const wchar_t* entry = block.data(); *entry != L'\0'; entry += wcslen(entry) + 1) {
            // The "=" has to follow the name directly: for TMP, the entry "TMPDIR=x" has a "D"
            // there and is passed over.
            if (wcslen(entry) <= name_length || entry[name_length] != L'=' ||
                CompareStringOrdinal(entry, static_cast<int>(name_length), name, static_cast<int>(name_length), TRUE) !=
                    CSTR_EQUAL) {
                continue;
            }
            // Trailing backslashes go, since the caller adds its own: "C:\Temp\" becomes
            // "C:\Temp".
            std::wstring value(entry + name_length + 1);
            while (!value.empty() && value.back() == L'\\') value.pop_back();
            if (!value.empty()) return value;
            // The first entry of the name decides. If its value is empty, the search goes on with
            // the next name, not with a later entry of the same one.
            break;
        }
    }
    wchar_t windows[MAX_PATH + 1];
    // For a buffer that is too small the call returns the size it needs, which is above MAX_PATH;
    // the result is then empty.
    const UINT length = GetWindowsDirectoryW(windows, MAX_PATH + 1);
    return std::wstring(windows, length <= MAX_PATH ? length : 0);
}

// A failed child start is a fatal error, which ends the executable without
// its cleanup: its unpack directory ("onefile_<its process id>_...") goes
// before the rerun, so the rerun starts from the state the case set up.
void remove_unpack_directory_of(DWORD process_id, const process_options& options) {
    // Built from the same options as the failed run's own block, so it leads to the directory that
    // run was given.
    const std::wstring temp = temporary_directory_of(make_environment_block(options));
    // The underscore after the number ends it: the pattern for process 123 does not match the
    // directory of process 1234.
    const std::wstring pattern = temp + L"\\onefile_" + std::to_wstring(process_id) + L"_*";
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        remove_tree(temp + L"\\" + found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

}    // namespace

// Runs the program to its end and gives its output and exit code. At most one rerun is made, and
// only for Wine's error 1359, either from the start itself or from the program's start of its
// child; any other failure is left for the test to see.
process_result run_process(const std::wstring& application, const std::wstring& command_line,
                           const process_options& options) {
    DWORD start_error = 0;
    DWORD process_id = 0;
    process_result result = run_process_once(application, command_line, options, &start_error, &process_id);
    const bool start_failed = start_error == wine_start_failure;
    if (start_failed || child_start_failed_in_wine(result)) {
        printf("note: Wine failed %s with error 1359 before it ran; running it once more: %s\n",
               start_failed ? "the start of the program" : "the program's start of its child",
               narrow(command_line).c_str());
        fflush(stdout);
        // When the start itself failed, no process ran and process_id is 0, so there is no
        // directory to remove.
        if (!start_failed) remove_unpack_directory_of(process_id, options);
        // Replaces the result, start_error and process_id, so the check below judges the second
        // run alone. A while_suspended callback is called again if this start succeeds.
        result = run_process_once(application, command_line, options, &start_error, &process_id);
        // Set after the second run, whose result would have overwritten it.
        result.reruns = 1;
    }
    if (start_error != 0) {
        ADD_FAILURE() << "cannot start " << narrow(application) << " (error " << start_error << ")";
    }
    return result;
}

std::string system_message(DWORD code) {
    char* text = nullptr;
    // The system allocates the text and stores its address through the cast pointer, so it has to
    // be freed with LocalFree. Inserts are ignored because none are passed: a "%1" stays in the
    // message as it is.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                   code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<char*>(&text), 0, nullptr);
    // A code the system has no English message for leaves text null and gives an empty string.
    std::string message = text != nullptr ? text : "";
    LocalFree(text);
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) message.pop_back();
    return message;
}

uint32_t random_seed() { return static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed()); }

std::string replay_note(uint32_t seed) {
    return "random seed " + std::to_string(seed) + " (replay with --gtest_random_seed=" + std::to_string(seed) + ")";
}

// Starts the program and returns while it runs. Both output streams share one file handle, so the
// file holds them in the order in which they were written.
running_process::running_process(const std::wstring& application, const std::wstring& command_line,
                                 const process_options& options, const std::wstring& output_path)
    : output_path_(output_path) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Sharing for reading is what lets output() open the file while the program still has it open
    // for writing.
    const HANDLE output = CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inheritable, CREATE_ALWAYS, 0, nullptr);
    const HANDLE null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                          OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input;
    startup.hStdOutput = output;
    startup.hStdError = output;
    std::vector<wchar_t> environment = make_environment_block(options);
    std::wstring writable_command_line = command_line;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(application.c_str(), writable_command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, environment.data(),
                       options.current_directory.empty() ? nullptr : options.current_directory.c_str(), &startup,
                       &info)) {
        thread_ = info.hThread;
        process_ = info.hProcess;
        id_ = info.dwProcessId;
    } else {
        ADD_FAILURE() << "cannot start " << narrow(application) << " (error " << GetLastError() << ")";
    }
    // The program holds inherited handles of its own, so closing these does not cut off its
    // output.
    CloseHandle(output);
    CloseHandle(null_input);
}

// Ends a program that still runs, so that it does not outlive the test. The wait after that is
// limited to 5 s, so a process slow to end cannot hang the test here.
running_process::~running_process() {
    if (process_ == nullptr) return;
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
        TerminateProcess(process_, 0xDEAD);
        WaitForSingleObject(process_, 5000);
    }
    CloseHandle(thread_);
    CloseHandle(process_);
}

// A program that never started gives false, as a timeout does. A timeout of 0 asks for the present
// state without waiting.
bool running_process::wait(DWORD timeout_ms) {
    return process_ != nullptr && WaitForSingleObject(process_, timeout_ms) == WAIT_OBJECT_0;
}

DWORD running_process::exit_code() const {
    // Stays like this for a program that never started. While the program runs, Windows reports
    // STILL_ACTIVE (259), so the value means something only after wait has returned true.
    DWORD code = 0xFFFFFFFF;
    if (process_ != nullptr) GetExitCodeProcess(process_, &code);
    return code;
}

// Reads the file from its start on every call, through a handle of its own, so it can be called
// again and again, during the run and after it.
std::string running_process::output() const {
    std::string bytes;
    // Writing has to be shared here, because the running program's handle has write access;
    // without it the open would fail until the program ended.
    const HANDLE file = CreateFileW(output_path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    CloseHandle(file);
    return normalize_line_ends(bytes);
}

bool running_process::wait_for_output(const std::string& text, DWORD timeout_ms) {
    const ULONGLONG end = GetTickCount64() + timeout_ms;
    for (;;) {
        // Looks at the whole output each time, so a text that arrived in two writes is found. Line
        // ends are normalized, so the text must have "\n" and not "\r\n". This comes before the
        // time check, so even a timeout of 0 gets one look.
        if (output().find(text) != std::string::npos) return true;
        if (GetTickCount64() >= end) return false;
        Sleep(10);
    }
}

bool process_is_running(DWORD process_id) { return !wait_for_process_end(process_id, 0); }

bool wait_for_process_end(DWORD process_id, DWORD timeout_ms) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, process_id);
    // A process that cannot be opened counts as ended, and process_is_running then says false.
    if (process == nullptr) return true;
    const bool ended = WaitForSingleObject(process, timeout_ms) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

bool end_process_and_wait(DWORD process_id) {
    const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, process_id);
    // This error is what OpenProcess gives for an id that no process has, which is the wanted
    // state already. Other errors, such as access denied, give false.
    if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;    // no such process
    TerminateProcess(process, 0xDEAD);
    // Only a hang takes this long.
    const bool ended = WaitForSingleObject(process, 60000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// Quotes an argument so that the usual Windows parsing of a command line gives it back unchanged.
// Backslashes are special there only in front of a quote, so they are counted first and written
// once the next character is known.
std::wstring quote_argument(const std::wstring& argument) {
    // An empty argument needs its quotes, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, each backslash is doubled and one more escapes the quote itself: one
        // backslash and a quote become three backslashes and a quote. Before other characters the
        // number stays the same.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    // The closing quote follows, so trailing backslashes are doubled to keep it from being
    // escaped: "my dir\" is written as "my dir\\" between its quotes.
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring make_command_line(const std::wstring& application, const std::vector<std::wstring>& arguments) {
    std::wstring line = quote_argument(application);
    for (const auto& argument : arguments) line += L" " + quote_argument(argument);
    return line;
}

std::wstring program_directory() {
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    std::wstring text(path, length);
    // Cuts the last backslash as well, so the callers add their own: "C:\out\tests.exe" gives
    // "C:\out".
    return text.substr(0, text.find_last_of(L'\\'));
}

std::wstring program_path(const std::wstring& file_name) { return program_directory() + L"\\" + file_name; }

scratch_directory::scratch_directory() {
    static std::atomic<unsigned> counter{0};
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    for (;;) {
        // GetTempPathW ends its path in a backslash, so none is added. The process id keeps test
        // programs running side by side apart, and the counter keeps apart directories made within
        // one clock tick.
        path_ = std::wstring(temp) + L"onefile_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                std::to_wstring(GetTickCount64()) + L"_" + std::to_wstring(counter++);
        if (CreateDirectoryW(path_.c_str(), nullptr)) return;
        // Only a name that is taken is worth another try, with the next counter value; any other
        // error would come back each time and loop for ever.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            ADD_FAILURE() << "cannot create scratch directory " << narrow(path_);
            return;
        }
    }
}

scratch_directory::~scratch_directory() { remove_tree(path_); }

// Works from the bottom up, as RemoveDirectoryW takes empty directories only. Failures are not
// reported, and a path that does not exist is simply left at that.
void remove_tree(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) remove_tree(child);
            else {
                // DeleteFileW refuses a read-only file, so the attribute is cleared first.
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(search, &found));
        // Has to come before the removal below, because an open search keeps the directory in use.
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

bool path_exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool is_directory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would
    // pass for a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Gives the bytes as they are, line ends included, unlike running_process::output. A file that
// cannot be opened is a test failure and reads as empty.
std::string read_file(const std::wstring& path) {
    std::string bytes;
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot read " << narrow(path);
        return bytes;
    }
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

void write_file(const std::wstring& path, const std::string& bytes) {
    const size_t slash = path.find_last_of(L'\\');
    if (slash != std::wstring::npos && !path_exists(path.substr(0, slash))) {
        // Make the parent directories, one level at a time.
        for (size_t at = path.find(L'\\', 3); at != std::wstring::npos && at <= slash; at = path.find(L'\\', at + 1)) {
            // The search starts at 3 to pass over the drive: for "C:\a\b\f.txt" it makes "C:\a"
            // and then "C:\a\b". For levels that exist already the call just fails, which does no
            // harm.
            CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
        }
    }
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // On failure this returns from write_file only; the calling test goes on unless it checks for
    // it.
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "cannot write " << narrow(path);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_EQ(written, bytes.size());
}

static void list_tree_into(const std::wstring& root, const std::wstring& prefix,
                           std::vector<std::pair<std::wstring, std::string>>* files) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((root + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        // The prefix is empty at the top level, so paths are relative to the first root and have
        // no leading backslash, such as "sub\file.txt".
        const std::wstring relative = prefix.empty() ? name : prefix + L"\\" + name;
        // Directories are entered but not listed themselves, so an empty one leaves no trace in
        // the result.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) list_tree_into(root + L"\\" + name, relative, files);
        else files->emplace_back(relative, read_file(root + L"\\" + name));
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

std::vector<std::pair<std::wstring, std::string>> list_tree(const std::wstring& root) {
    std::vector<std::pair<std::wstring, std::string>> files;
    list_tree_into(root, L"", &files);
    // The order in which a search returns names depends on the file system; sorted, two trees can
    // be compared directly.
    std::sort(files.begin(), files.end());
    return files;
}

// Gives files and directories alike, without going into the latter. A directory that cannot be
// searched looks the same as an empty one.
std::vector<std::wstring> names_in(const std::wstring& directory) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0) names.push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

std::wstring widen(const std::string& utf8) {
    // The conversion calls treat a length of 0 as an error, so empty text is answered here; narrow
    // does the same.
    if (utf8.empty()) return {};
    // The first call only counts. As the length is given, no terminator is expected or counted:
    // the two bytes C3 A9 give one unit.
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(units, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), units);
    return text;
}

std::string narrow(const std::wstring& utf16) {
    if (utf16.empty()) return {};
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string text(bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), text.data(), bytes, nullptr,
                        nullptr);
    return text;
}

// The bytes depend on size and seed alone, so a test can make them again to compare. With the same
// seed, a shorter result is the beginning of a longer one.
std::string pattern_bytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Mostly repetitive so it compresses, with enough noise to span blocks.
        bytes[i] = static_cast<char>((i % 97 < 60) ? (i % 251) : (x & 0xFF));
    }
    return bytes;
}

bool running_under_wine() {
    // Wine's ntdll exports wine_get_version and that of Windows does not, so the presence of the
    // export is the answer.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}


namespace {

// Wine's own exports that map a Windows path to the host's (UTF-8) and back,
// both results on the process heap; absent on Windows.
using unix_file_name_function = char*(__cdecl*)(const wchar_t*);
using dos_file_name_function = wchar_t*(__cdecl*)(const char*);

FARPROC find_kernel32_export(const char* name) {
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 != nullptr ? GetProcAddress(kernel32, name) : nullptr;
}

// Null on Windows, which callers use as the sign that links and commands need no host program, or
// have none.
unix_file_name_function find_unix_file_name() {
    return reinterpret_cast<unix_file_name_function>(
        reinterpret_cast<void (*)()>(find_kernel32_export("wine_get_unix_file_name")));
}

// The Windows path of a host program, such as /bin/ln.
std::wstring host_program(const char* unix_name) {
    const auto convert = reinterpret_cast<dos_file_name_function>(
        reinterpret_cast<void (*)()>(find_kernel32_export("wine_get_dos_file_name")));
    wchar_t* const converted = convert != nullptr ? convert(unix_name) : nullptr;
    if (converted == nullptr) return {};
    const std::wstring path = converted;
    HeapFree(GetProcessHeap(), 0, converted);
    return path;
}

// The convert function must not be null; callers reach this only after find_unix_file_name has
// given one. A path that cannot be mapped gives an empty string.
std::wstring unix_path(unix_file_name_function convert, const std::wstring& path) {
    char* const converted = convert(path.c_str());
    if (converted == nullptr) return {};
    const std::wstring text = widen(converted);
    HeapFree(GetProcessHeap(), 0, converted);
    return text;
}

// Runs a host program under Wine, which starts Linux executables given by a
// Windows path. Neither their end nor their exit status comes back (the
// handle may be signalled before the program has run; the status reads 3),
// so callers wait for the result to show instead.
void run_host_program(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    const unix_file_name_function convert = find_unix_file_name();
    // The program is started by its Windows path but sees its Unix path as its own name, the first
    // word of the line.
    std::wstring line = quote_argument(unix_path(convert, program));
    for (const std::wstring& argument : arguments) line += L" " + quote_argument(argument);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        ADD_FAILURE() << "cannot start " << narrow(program);
        return;
    }
    WaitForSingleObject(info.hProcess, 60000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

// Whether a directory entry of that name (a link to nothing included) is
// there, or has gone, within 10 s.
bool wait_for_name(const std::wstring& path, bool present) {
    for (int i = 0; i < 1000; ++i) {
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW(path.c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) FindClose(search);
        // One comparison serves both directions: with present true it waits for the name to
        // appear, with false for it to go. 1000 rounds of 10 ms make the 10 s.
        if ((search != INVALID_HANDLE_VALUE) == present) return true;
        Sleep(10);
    }
    return false;
}

}    // namespace

// Makes a link and tells whether its name is there afterwards; the calls that make it are not
// checked themselves. The directory flag matters on Windows only, where file and directory links
// are different kinds.
bool make_symbolic_link(const std::wstring& link, const std::wstring& target, bool directory) {
    const unix_file_name_function convert = find_unix_file_name();
    if (convert == nullptr) {
        CreateSymbolicLinkW(link.c_str(), target.c_str(), directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    } else {
        run_host_program(host_program("/bin/ln"), {L"-s", unix_path(convert, target), unix_path(convert, link)});
    }
    return wait_for_name(link, true);
}

void remove_symbolic_link(const std::wstring& link, bool directory) {
    const unix_file_name_function convert = find_unix_file_name();
    if (convert == nullptr) {
        // On Windows a link to a directory is removed as a directory; this takes the link away and
        // leaves its target alone.
        if (directory) RemoveDirectoryW(link.c_str());
        else DeleteFileW(link.c_str());
        return;
    }
    run_host_program(host_program("/bin/rm"), {L"-f", unix_path(convert, link)});
    wait_for_name(link, false);
}

// Runs a shell command on one path, which is added as its last argument. Works under Wine only and
// gives false elsewhere.
bool run_host_command(const std::wstring& command, const std::wstring& path) {
    const unix_file_name_function convert = find_unix_file_name();
    if (convert == nullptr) return false;
    // The host program's end does not come back (see run_host_program): it
    // leaves a marker file once the command has run.
    const std::wstring marker = path + L".host-done";
    // The shell gets the path as $0 and the marker as $1, so "chmod 500" becomes chmod 500 "$0";
    // touch "$1". The semicolon makes the marker appear even if the command failed, so true means
    // that it ended, not that it succeeded.
    run_host_program(host_program("/bin/sh"), {L"-c", command + L" \"$0\"; touch \"$1\"", unix_path(convert, path),
                                              unix_path(convert, marker)});
    const bool done = wait_for_name(marker, true);
    DeleteFileW(marker.c_str());
    return done;
}

void pack_block(const std::vector<std::wstring>& arguments) {
    const std::wstring packer = program_path(L"onefile-pack.exe");
    const process_result result = run_process(packer, make_command_line(packer, arguments));
    // A failure here leaves pack_block only, so a test that needs the block has to check for it
    // before going on.
    ASSERT_EQ(result.exit_code, 0u) << "onefile-pack failed:\n" << result.out << result.err;
}

// Holds a place that several test programs use, one at a time: the mutex is found by name, so
// every process that gives the same place waits for the same one.
shared_place_lock::shared_place_lock(const wchar_t* place)
    : mutex_(CreateMutexW(nullptr, FALSE, (std::wstring(L"onefile-test-place-") + place).c_str())) {
    // The wait also ends, with the lock held, when its last holder ended without releasing it, so
    // a crashed test does not block the others.
    if (mutex_ != nullptr) WaitForSingleObject(mutex_, INFINITE);
}

// A mutex belongs to the thread that waited for it, so the lock must be destroyed on the thread
// that made it.
shared_place_lock::~shared_place_lock() {
    if (mutex_ == nullptr) return;
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
}

}    // namespace onefile_test

