// The main DLL of the test applications. Its run_code reports what it was
// given and what it sees, then does what ONEFILE_PROBE_ACTION asks, one
// action after the other (separated by commas), and returns
// ONEFILE_PROBE_EXIT (decimal or 0x hex, default 0):
//   sleep:MS       sleep MS milliseconds, then write the file named by
//                  ONEFILE_PROBE_MARKER (if set)
//   hold:MS        start ONEFILE_PROBE_HOLDER (a program) on the DLL's own
//                  file, which it keeps open without delete sharing for MS
//                  milliseconds after the probe has ended; reports
//                  "holder_pid=PID", so the test can end it
//   spawn:MS       start ONEFILE_PROBE_HOLDER on the file named by
//                  ONEFILE_PROBE_SPAWN_FILE (made if missing), to live MS
//                  milliseconds on its own; reports "spawned=PID"
//   gone:MS        wait until the directory or file ONEFILE_PROBE_GONE names is
//                  gone, at most MS milliseconds, woken by changes to the
//                  names in its parent; reports "gone=1" or "gone=0"
//   cleared:MS     wait until nothing is left under the names that
//                  ONEFILE_PROBE_GONE lists (separated by "|"): no entry of
//                  a path's parent whose name begins with the path's last
//                  name (the path itself, what it was renamed to by adding
//                  to its name, what stands beside it named after it), at
//                  most MS milliseconds, looking every 20 ms; reports
//                  "cleared=1" or "cleared=0", and with ONEFILE_PROBE_COUNT
//                  set the most threads the process had meanwhile
//                  ("threads_most=")
//   record-freed:MS
//                  wait until no block in use on any of the process's heaps
//                  begins with the completion record's magic ("ZOQC"), at
//                  most MS milliseconds, looking every 20 ms; reports
//                  "record_freed=1" or "record_freed=0"
//   stdin          read standard input to its end: the run lives until its
//                  starter closes the pipe (or ends), however long that is
//   exit:N         ExitProcess(N) from within run_code
//   ctrl-handler:N register a console handler of the application's own,
//                  which reports "ctrl=EVENT" and ends the process with N
//   crash          set an unhandled-exception filter, as crash reporters
//                  do, and write through a null pointer; the filter
//                  reports "filter=0xCODE" and ends the process with CODE
// With ONEFILE_PROBE_GONE set, the first line of the report is "there=N":
// how many directories were left under its names (as for cleared:) when
// run_code was called. It reports its current directory ("cwd="), the kinds of its standard
// handles ("std_types=IN,OUT,ERR": disk, char, pipe or none) and, with
// ONEFILE_PROBE_COUNT set, how many handles and threads its process has
// ("handles=", "threads="). It also
// lists, as "parent_modules=", the lower-case file names of the
// modules loaded in the process PELORA_ONEFILE_PARENT names, each followed by
// a comma: what the parent had to load up to the start of the application.
// The report goes to standard output, one "key=value" line each; texts are
// written as UTF-8, arguments as the hex digits of their UTF-8 bytes (they
// may hold line breaks), so tests can compare them exactly. Every file
// below the DLL's directory is listed as "file[NAME]=" with its first line,
// and the DACLs of the directory, the DLL and "assets" as "dacl[NAME]=".
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

static void print_utf8_line(const char* key, const wchar_t* value) {
    char buffer[65536];
    const int length = WideCharToMultiByte(CP_UTF8, 0, value, -1, buffer, sizeof buffer, nullptr, nullptr);
    printf("%s=%s\n", key, length > 0 ? buffer : "");
}

static void print_hex_line(const char* key, const wchar_t* value) {
    static char buffer[65536];
    const int length = WideCharToMultiByte(CP_UTF8, 0, value, -1, buffer, sizeof buffer, nullptr, nullptr);
    printf("%s=", key);
    for (int i = 0; i + 1 < length; ++i) printf("%02x", static_cast<unsigned char>(buffer[i]));
    printf("\n");
}

static void print_file_line(const wchar_t* path, const wchar_t* name) {
    char first_line[128] = "";
    FILE* const file = _wfopen(path, L"rb");
    if (file != nullptr) {
        if (fgets(first_line, sizeof first_line, file) == nullptr) first_line[0] = '\0';
        fclose(file);
    }
    first_line[strcspn(first_line, "\r\n")] = '\0';
    static char key[8192];
    WideCharToMultiByte(CP_UTF8, 0, name, -1, key, sizeof key, nullptr, nullptr);
    printf("file[%s]=%s\n", key, first_line);
}

// One level per call, with the paths on the heap: a tree may be hundreds
// of levels deep.
static void print_files(const std::wstring& root, const std::wstring& prefix) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((root + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
        const std::wstring path = root + L"\\" + found.cFileName;
        const std::wstring name = prefix.empty() ? std::wstring(found.cFileName) : prefix + L"\\" + found.cFileName;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) print_files(path, name);
        else print_file_line(path.c_str(), name.c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// The allowed entries of a DACL as "SID:mask" items, for the tests to
// compare: the unpack directory's, one file's and one subdirectory's.
static void print_dacl(const char* key, const wchar_t* path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
        printf("dacl[%s]=unreadable\n", key);
        return;
    }
    printf("dacl[%s]=", key);
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            printf("type%u;", header->AceType);
            continue;
        }
        ACCESS_ALLOWED_ACE* const ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        wchar_t* sid = nullptr;
        ConvertSidToStringSidW(&ace->SidStart, &sid);
        printf("%ls:%lx;", sid != nullptr ? sid : L"?", ace->Mask);
        LocalFree(sid);
    }
    printf("\n");
    LocalFree(descriptor);
}

static void print_variable(const char* name) {
    wchar_t wide_name[64];
    MultiByteToWideChar(CP_UTF8, 0, name, -1, wide_name, 64);
    static wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(wide_name, value, 32768);
    if (length == 0) {
        printf("%s!absent\n", name);
        return;
    }
    print_utf8_line(name, value);
}

static void print_parent_modules() {
    wchar_t text[32];
    if (GetEnvironmentVariableW(L"PELORA_ONEFILE_PARENT", text, 32) == 0) return;
    const HANDLE parent =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, wcstoul(text, nullptr, 10));
    if (parent == nullptr) return;
    HMODULE modules[512];
    DWORD bytes = 0;
    printf("parent_modules=");
    if (K32EnumProcessModules(parent, modules, sizeof modules, &bytes)) {
        for (DWORD i = 0; i < bytes / sizeof(HMODULE) && i < 512; ++i) {
            wchar_t name[MAX_PATH];
            if (K32GetModuleBaseNameW(parent, modules[i], name, MAX_PATH) == 0) continue;
            for (wchar_t* unit = name; *unit != L'\0'; ++unit) *unit = towlower(*unit);
            printf("%ls,", name);
        }
    }
    printf("\n");
    CloseHandle(parent);
}

// The handles this process holds: every handle value the process has open,
// asked of the process alone (GetProcessHandleCount gives 0 under Wine, and
// the system-wide lists of handles and threads stalled Wine's server while
// many processes started). Handle values are multiples of 4.
static unsigned long handle_count() {
    unsigned long count = 0;
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

extern "C" LONG NTAPI NtGetNextThread(HANDLE process, HANDLE thread, ACCESS_MASK access, ULONG attributes, ULONG flags,
                                      HANDLE* next);

// The threads of this process, the one running run_code included, one
// after the other; each handle is closed before the count is reported.
static unsigned long thread_count() {
    unsigned long count = 0;
    HANDLE thread = nullptr;
    HANDLE next = nullptr;
    while (NtGetNextThread(GetCurrentProcess(), thread, THREAD_QUERY_LIMITED_INFORMATION, 0, 0, &next) >= 0) {
        if (thread != nullptr) CloseHandle(thread);
        thread = next;
        ++count;
    }
    if (thread != nullptr) CloseHandle(thread);
    return count;
}

static unsigned long handler_exit_code;

static BOOL WINAPI application_ctrl_handler(DWORD event) {
    printf("ctrl=%lu\n", event);
    fflush(stdout);
    ExitProcess(handler_exit_code);
}

static const char* file_type_name(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
    switch (GetFileType(handle)) {
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "unknown";
    }
}

static unsigned long requested_exit_code() {
    const char* const text = getenv("ONEFILE_PROBE_EXIT");
    return text == nullptr ? 0 : strtoul(text, nullptr, 0);
}

// Starts the holder on path and waits until it reports the file open;
// returns its process id, 0 when it could not be started.
static DWORD start_holder(const char* milliseconds, const wchar_t* path) {
    const char* const holder = getenv("ONEFILE_PROBE_HOLDER");
    if (holder == nullptr) return 0;
    wchar_t command_line[8192];
    swprintf(command_line, 8192, L"\"%hs\" \"%ls\" %hs", holder, path, milliseconds);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No inherited handles: the holder must not keep the test's pipes open.
    if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                        &startup, &info)) {
        printf("holder=failed %lu\n", GetLastError());
        return 0;
    }
    CloseHandle(info.hThread);
    // The holder creates "<file>.held" once it holds the file; however long
    // its start takes on a busy machine, unless it fails first.
    wchar_t ready[4200];
    swprintf(ready, 4200, L"%ls.held", path);
    while (GetFileAttributesW(ready) == INVALID_FILE_ATTRIBUTES &&
           WaitForSingleObject(info.hProcess, 10) == WAIT_TIMEOUT) {
    }
    CloseHandle(info.hProcess);
    return info.dwProcessId;
}

static LONG WINAPI report_crash(EXCEPTION_POINTERS* exception) {
    printf("filter=0x%08lX\n", static_cast<unsigned long>(exception->ExceptionRecord->ExceptionCode));
    fflush(stdout);
    return EXCEPTION_EXECUTE_HANDLER;
}

static bool wait_until_gone(DWORD timeout_ms) {
    wchar_t path[4096];
    if (GetEnvironmentVariableW(L"ONEFILE_PROBE_GONE", path, 4096) == 0) return false;
    wchar_t parent[4096];
    wcscpy(parent, path);
    wchar_t* const last_backslash = wcsrchr(parent, L'\\');
    if (last_backslash == nullptr) return false;
    *last_backslash = L'\0';
    const HANDLE change = FindFirstChangeNotificationW(parent, FALSE, FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_FILE_NAME);
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    bool gone = false;
    for (;;) {
        gone = GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES;
        const ULONGLONG now = GetTickCount64();
        if (gone || now >= deadline) break;
        // Woken by a change of the names; the bound only guards against a
        // change the watch missed.
        if (change != INVALID_HANDLE_VALUE) {
            if (WaitForSingleObject(change, 1000) == WAIT_OBJECT_0) FindNextChangeNotification(change);
        } else {
            Sleep(100);
        }
    }
    if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
    return gone;
}

// Whether a block in use on one of the process's heaps begins with the
// completion record's magic: a copy of the record the bootstrap read and
// still holds.
static bool holds_a_record() {
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    bool found = false;
    for (DWORD i = 0; i < count && i < 64 && !found; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry{};
        while (!found && HeapWalk(heaps[i], &entry)) {
            found = (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0 && entry.cbData >= 8 &&
                    memcmp(entry.lpData, "ZOQC", 4) == 0;
        }
        HeapUnlock(heaps[i]);
    }
    return found;
}

static bool wait_until_record_freed(DWORD timeout_ms) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
        if (!holds_a_record()) return true;
        if (GetTickCount64() >= deadline) return false;
        Sleep(20);
    }
}

// The entries left under the names ONEFILE_PROBE_GONE lists (see cleared:
// above), or only the directories among them; -1 without the variable.
static long entries_left_under_names(bool directories_only) {
    static wchar_t list[32768];
    if (GetEnvironmentVariableW(L"ONEFILE_PROBE_GONE", list, 32768) == 0) return -1;
    long count = 0;
    const wchar_t* path = list;
    while (*path != L'\0') {
        const wchar_t* const end = wcschr(path, L'|');
        const std::wstring one(path, end != nullptr ? static_cast<size_t>(end - path) : wcslen(path));
        const size_t last_backslash = one.find_last_of(L'\\');
        if (last_backslash != std::wstring::npos) {
            const std::wstring name = one.substr(last_backslash + 1);
            WIN32_FIND_DATAW found;
            const HANDLE search = FindFirstFileW((one.substr(0, last_backslash) + L"\\*").c_str(), &found);
            if (search != INVALID_HANDLE_VALUE) {
                do {
                    if (directories_only && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
                    if (wcsncmp(found.cFileName, name.c_str(), name.size()) == 0) ++count;
                } while (FindNextFileW(search, &found));
                FindClose(search);
            }
        }
        if (end == nullptr) break;
        path = end + 1;
    }
    return count;
}

static void wait_until_cleared(DWORD timeout_ms) {
    const bool count_threads = getenv("ONEFILE_PROBE_COUNT") != nullptr;
    unsigned long most_threads = 0;
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    bool cleared = false;
    for (;;) {
        if (count_threads) {
            const unsigned long threads = thread_count();
            if (threads > most_threads) most_threads = threads;
        }
        cleared = entries_left_under_names(false) == 0;
        if (cleared || GetTickCount64() >= deadline) break;
        Sleep(20);
    }
    printf("cleared=%d\n", cleared ? 1 : 0);
    if (count_threads) printf("threads_most=%lu\n", most_threads);
}

static void run_action(const char* action, const wchar_t* dll_path) {
    if (strcmp(action, "crash") == 0) {
        SetUnhandledExceptionFilter(report_crash);
        *static_cast<volatile int*>(nullptr) = 1;
    } else if (strncmp(action, "exit:", 5) == 0) {
        fflush(stdout);
        ExitProcess(strtoul(action + 5, nullptr, 0));
    } else if (strncmp(action, "ctrl-handler:", 13) == 0) {
        handler_exit_code = strtoul(action + 13, nullptr, 0);
        SetConsoleCtrlHandler(application_ctrl_handler, TRUE);
        printf("ctrl-handler=set\n");
    } else if (strncmp(action, "sleep:", 6) == 0) {
        Sleep(strtoul(action + 6, nullptr, 10));
        const char* const marker = getenv("ONEFILE_PROBE_MARKER");
        if (marker != nullptr) {
            FILE* const file = fopen(marker, "w");
            if (file != nullptr) fclose(file);
        }
    } else if (strncmp(action, "hold:", 5) == 0) {
        const DWORD holder = start_holder(action + 5, dll_path);
        if (holder != 0) printf("holder=started\nholder_pid=%lu\n", holder);
    } else if (strncmp(action, "gone:", 5) == 0) {
        printf("gone=%d\n", wait_until_gone(strtoul(action + 5, nullptr, 10)) ? 1 : 0);
    } else if (strncmp(action, "cleared:", 8) == 0) {
        wait_until_cleared(strtoul(action + 8, nullptr, 10));
    } else if (strncmp(action, "record-freed:", 13) == 0) {
        printf("record_freed=%d\n", wait_until_record_freed(strtoul(action + 13, nullptr, 10)) ? 1 : 0);
    } else if (strcmp(action, "stdin") == 0) {
        char buffer[512];
        DWORD got = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        }
    } else if (strncmp(action, "spawn:", 6) == 0) {
        wchar_t file[4096];
        if (GetEnvironmentVariableW(L"ONEFILE_PROBE_SPAWN_FILE", file, 4096) == 0) return;
        CloseHandle(CreateFileW(file, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
        printf("spawned=%lu\n", start_holder(action + 6, file));
    }
    fflush(stdout);
}

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* dll_path) {
    // First: what the start left there before it called run_code.
    const long left = entries_left_under_names(true);
    if (left >= 0) printf("there=%ld\n", left);
    printf("argc=%d\n", argc);
    for (int i = 0; i < argc; ++i) {
        char key[32];
        snprintf(key, sizeof key, "argv[%d]", i);
        print_hex_line(key, argv[i]);
    }
    print_utf8_line("dll", dll_path);
    std::wstring directory = dll_path;
    const size_t last = directory.find_last_of(L'\\');
    if (last != std::wstring::npos) {
        directory.resize(last);
        print_files(directory, L"");
        print_dacl(".", directory.c_str());
        print_dacl("probe.dll", dll_path);
        print_dacl("assets", (directory + L"\\assets").c_str());
    }
    wchar_t module[4096];
    GetModuleFileNameW(nullptr, module, 4096);
    print_utf8_line("module", module);
    const char* const variables[] = {"PELORA_ONEFILE_PARENT", "PELORA_ONEFILE_TIME_US", "PELORA_ONEFILE_RANDOM",
                                     "PELORA_ONEFILE_START", "PELORA_ONEFILE_DIRECTORY", "PELORA_ORIGINAL_ARGV0",
                                     "PELORA_ONEFILE_CHILD", "PELORA_ONEFILE_UNPACKED"};
    for (const char* name : variables) print_variable(name);
    wchar_t current[4096];
    GetCurrentDirectoryW(4096, current);
    print_utf8_line("cwd", current);
    printf("std_types=%s,%s,%s\n", file_type_name(STD_INPUT_HANDLE), file_type_name(STD_OUTPUT_HANDLE),
           file_type_name(STD_ERROR_HANDLE));
    // Only when asked: a few thousand calls.
    if (getenv("ONEFILE_PROBE_COUNT") != nullptr) {
        const unsigned long handles = handle_count();
        printf("handles=%lu\n", handles);
        printf("threads=%lu\n", thread_count());
    }
    printf("pid=%lu\n", GetCurrentProcessId());
    print_parent_modules();
    fflush(stdout);

    const char* const actions = getenv("ONEFILE_PROBE_ACTION");
    if (actions != nullptr) {
        char list[1024];
        snprintf(list, sizeof list, "%s", actions);
        for (char* action = strtok(list, ","); action != nullptr; action = strtok(nullptr, ",")) {
            run_action(action, dll_path);
        }
    }
    return static_cast<int>(requested_exit_code());
}
