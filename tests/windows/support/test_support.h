// Helpers for the Windows tests: run a real program with captured output,
// scratch directories, files, and the folder the test programs live in.
#pragma once

#include <windows.h>

#include <stdint.h>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace onefile_test {

struct process_result {
    DWORD exit_code = 0;
    // Standard output and error as bytes, with the C runtime's text-mode
    // "\r\n" line ends turned back into "\n".
    std::string out;
    std::string err;
    // How often the run was repeated because Wine failed a process start
    // (see run_process): 0 or 1.
    int reruns = 0;
};

struct process_options {
    // Variables to set and to remove in the child's copy of this process's
    // environment; where set_env names a variable twice, the later value wins.
    std::vector<std::pair<std::wstring, std::wstring>> set_env;
    std::vector<std::wstring> unset_env;
    std::wstring current_directory;    // empty: this process's
    DWORD timeout_ms = 60000;
    // Called with the new process while it is still suspended, before it
    // runs any code of its own.
    std::function<void(const PROCESS_INFORMATION&)> while_suspended;
};

// Starts application (full path; empty: the system finds the program from
// the command line's first element) with the exact command line given and
// waits for it; standard input is empty, output and error are captured.
//
// Wine, under load, now and then fails a new process before it starts,
// with error 1359 (ERROR_INTERNAL_ERROR): this start, or a onefile
// executable's start of its child, which the executable reports as "Error,
// couldn't launch child ([Error 1359] ...)" with status 2. Such a run is
// repeated once, and the test's output says so; a second such failure is
// the result, and no other failure is ever repeated. The executable under
// test never hides this error: only the tests give Wine a second chance.
process_result run_process(const std::wstring& application, const std::wstring& command_line,
                           const process_options& options = {});

// The system's English text for an error code, without its line break, as
// the bootstrap prints it after "[Error N]".
std::string system_message(DWORD code);

// GoogleTest's random seed for this run: the one given with
// --gtest_random_seed=N, else one it picks from the clock. Random tests draw
// from it, so a failure can be replayed with the same values.
uint32_t random_seed();

// "random seed N (replay with --gtest_random_seed=N)", for SCOPED_TRACE.
std::string replay_note(uint32_t seed);

// A program started without waiting for it, standard input empty, its
// standard output and error going to output_path, which the test reads as
// the program writes. Terminated on destruction if it still runs.
class running_process {
public:
    running_process(const std::wstring& application, const std::wstring& command_line, const process_options& options,
                    const std::wstring& output_path);
    ~running_process();
    running_process(const running_process&) = delete;
    running_process& operator=(const running_process&) = delete;

    bool started() const { return process_ != nullptr; }
    DWORD id() const { return id_; }
    HANDLE handle() const { return process_; }
    // Its first thread, which runs its entry point.
    HANDLE main_thread() const { return thread_; }
    // True once the program has ended, waiting at most timeout_ms.
    bool wait(DWORD timeout_ms);
    DWORD exit_code() const;
    // What it has written so far, with "\r\n" turned into "\n".
    std::string output() const;
    // Waits until the output holds text; false after timeout_ms.
    bool wait_for_output(const std::string& text, DWORD timeout_ms);

private:
    HANDLE process_ = nullptr;
    HANDLE thread_ = nullptr;
    DWORD id_ = 0;
    std::wstring output_path_;
};

// Whether a process with this id runs now.
bool process_is_running(DWORD process_id);

// Waits up to timeout_ms for the process with this id to end; true when it
// has (or never ran).
bool wait_for_process_end(DWORD process_id, DWORD timeout_ms);

// Terminates the process with this id, if it still runs, and waits for it
// to go; false when it could not be shown to have ended.
bool end_process_and_wait(DWORD process_id);

// A process a test did not start itself but must end (a helper the probe
// started): ended with end_process_and_wait when the scope is left, however
// the test leaves it.
class ended_with_scope {
public:
    explicit ended_with_scope(DWORD process_id) : id_(process_id) {}
    ~ended_with_scope() {
        if (id_ != 0) end_process_and_wait(id_);
    }
    ended_with_scope(const ended_with_scope&) = delete;
    ended_with_scope& operator=(const ended_with_scope&) = delete;

private:
    DWORD id_;
};

// Held for its scope by every test that puts directories in, or compares
// the names of, a place other tests share (the system drive's root): a
// named mutex, so it holds across the test programs CTest runs at once. An
// owner that dies releases it (the wait then returns WAIT_ABANDONED).
class shared_place_lock {
public:
    explicit shared_place_lock(const wchar_t* place);
    ~shared_place_lock();
    shared_place_lock(const shared_place_lock&) = delete;
    shared_place_lock& operator=(const shared_place_lock&) = delete;

private:
    HANDLE mutex_;
};

// Quotes one argument so the Microsoft C runtime splits it back unchanged.
std::wstring quote_argument(const std::wstring& argument);

// application followed by the quoted arguments.
std::wstring make_command_line(const std::wstring& application, const std::vector<std::wstring>& arguments);

// Directory of the running test program, without a trailing backslash. The
// build puts every test program and fixture there.
std::wstring program_directory();
std::wstring program_path(const std::wstring& file_name);

// A new empty directory below %TEMP%, removed with its contents on
// destruction.
class scratch_directory {
public:
    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
    const std::wstring& path() const { return path_; }
    std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

void remove_tree(const std::wstring& path);
bool path_exists(const std::wstring& path);
bool is_directory(const std::wstring& path);

std::string read_file(const std::wstring& path);
void write_file(const std::wstring& path, const std::string& bytes);

// All files below root as relative "\"-separated names with their contents.
std::vector<std::pair<std::wstring, std::string>> list_tree(const std::wstring& root);

// The names in a directory (files, directories and links alike), sorted.
std::vector<std::wstring> names_in(const std::wstring& directory);

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

// A deterministic byte pattern of the given size, different per seed.
std::string pattern_bytes(size_t size, uint32_t seed);

// Whether the tests run under Wine rather than Windows.
bool running_under_wine();

// A symbolic link at link to target (an absolute path; directory tells the
// kind). Wine's CreateSymbolicLinkW reports success and creates nothing, so
// under Wine the host's ln makes the link; false when no link appeared.
bool make_symbolic_link(const std::wstring& link, const std::wstring& target, bool directory);

// Removes the link itself. Under Wine DeleteFileW and RemoveDirectoryW would
// remove its target, so the host's rm does it there.
void remove_symbolic_link(const std::wstring& link, bool directory);

// Runs a command of the host's shell (under Wine: /bin/sh; on Windows there
// is none and this fails) with path, as the host names it, as its last
// argument, such as L"chmod 0755"; true once it has run.
bool run_host_command(const std::wstring& command, const std::wstring& path);

// Runs the packer (onefile-pack.exe beside the tests) and fails the test
// when it does not succeed.
void pack_block(const std::vector<std::wstring>& arguments);

}    // namespace onefile_test
