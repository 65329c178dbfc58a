#include "bootstrap/stale_sweep.h"

#include <wchar.h>

#include "bootstrap/run_state.h"
#include "paths/bounded_string.h"
#include "paths/delete_tree.h"
#include "paths/entry_removal.h"

// The security calls come from ntdll, as in payload/private_directory.cpp:
// their advapi32 forms would load advapi32 into every start. windows.h
// declares none of them; an NTSTATUS is a LONG, negative on failure.
using NTSTATUS = LONG;
extern "C" {
NTSTATUS NTAPI NtOpenProcessToken(HANDLE process, ACCESS_MASK access, PHANDLE token);
NTSTATUS NTAPI NtQueryInformationToken(HANDLE token, TOKEN_INFORMATION_CLASS information_class, PVOID information,
                                       ULONG length, PULONG returned_length);
NTSTATUS NTAPI NtQuerySecurityObject(HANDLE object, SECURITY_INFORMATION information,
                                     PSECURITY_DESCRIPTOR descriptor, ULONG length, PULONG returned_length);
NTSTATUS NTAPI NtClose(HANDLE handle);
NTSTATUS NTAPI RtlGetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID* owner, PBOOLEAN defaulted);
BOOLEAN NTAPI RtlEqualSid(PSID first, PSID second);
}

static constexpr wchar_t run_directory_prefix[] = L"onefile_";
static constexpr size_t time_digits = 6;
static constexpr size_t token_length = 11;
static constexpr size_t process_id_max_digits = 10;
// Room for a TOKEN_USER or TOKEN_OWNER and its SID, and for a descriptor
// that holds only an owner.
static constexpr ULONG sid_buffer_size = 128;
static constexpr ULONG owner_descriptor_size = 256;

// The token's user and default owner, read once (main thread only).
alignas(8) static unsigned char token_user[sid_buffer_size];
alignas(8) static unsigned char token_owner[sid_buffer_size];
static bool token_read;
static bool token_readable;

static bool is_digit(wchar_t unit) { return unit >= L'0' && unit <= L'9'; }

static bool is_token_unit(wchar_t unit) {
    return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z') || is_digit(unit) || unit == L'-' ||
           unit == L'_';
}

bool parse_run_directory_name(const wchar_t* name, DWORD* process_id) {
    const size_t prefix_length = wcslen(run_directory_prefix);
    if (wcsncmp(name, run_directory_prefix, prefix_length) != 0) return false;
    const wchar_t* p = name + prefix_length;
    // The id as "%ld" writes it: digits, no sign, no leading zero.
    uint64_t id = 0;
    size_t digits = 0;
    for (; is_digit(*p); ++p, ++digits) {
        if (digits == process_id_max_digits) return false;
        id = id * 10 + static_cast<unsigned>(*p - L'0');
    }
    if (digits == 0 || (digits > 1 && name[prefix_length] == L'0') || id > 0xFFFFFFFFu) return false;
    if (*p++ != L'_') return false;
    for (size_t i = 0; i < time_digits; ++i, ++p) {
        if (!is_digit(*p)) return false;
    }
    if (*p++ != L'_') return false;
    // The token's alphabet holds "_" too, so its end is found by length.
    for (size_t i = 0; i < token_length; ++i, ++p) {
        if (!is_token_unit(*p)) return false;
    }
    if (*p != L'\0') return false;
    *process_id = static_cast<DWORD>(id);
    return true;
}

static ULONGLONG as_number(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

parent_state run_parent_state(DWORD process_id, const FILETIME& created) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process == nullptr) {
        // The one answer that means "no such process"; access denied
        // means there is one.
        return GetLastError() == ERROR_INVALID_PARAMETER ? parent_state::gone : parent_state::unknown;
    }
    parent_state state = parent_state::unknown;
    DWORD exit_code = 0;
    FILETIME started, ended, kernel, user;
    if (GetExitCodeProcess(process, &exit_code) && exit_code != STILL_ACTIVE) {
        state = parent_state::gone;
    } else if (GetProcessTimes(process, &started, &ended, &kernel, &user)) {
        // A parent makes its directory after it has started. Wine reports
        // a directory's last change as its creation time (measured), which
        // is later still, so the test holds there too.
        state = as_number(started) > as_number(created) ? parent_state::gone : parent_state::running;
    }
    CloseHandle(process);
    return state;
}

static bool read_token() {
    if (token_read) return token_readable;
    token_read = true;
    HANDLE token = nullptr;
    if (NtOpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) < 0) return false;
    ULONG size = 0;
    token_readable = NtQueryInformationToken(token, TokenUser, token_user, sizeof token_user, &size) >= 0 &&
                     NtQueryInformationToken(token, TokenOwner, token_owner, sizeof token_owner, &size) >= 0;
    NtClose(token);
    return token_readable;
}

bool owned_by_current_user(const wchar_t* path) {
    if (!read_token()) return false;
    // The entry itself, never what a link points to.
    const HANDLE entry = CreateFileW(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr);
    if (entry == INVALID_HANDLE_VALUE) return false;
    alignas(8) unsigned char descriptor[owner_descriptor_size];
    ULONG size = 0;
    const NTSTATUS status = NtQuerySecurityObject(entry, OWNER_SECURITY_INFORMATION, descriptor, sizeof descriptor,
                                                  &size);
    CloseHandle(entry);
    PSID owner = nullptr;
    BOOLEAN defaulted = FALSE;
    if (status < 0 || RtlGetOwnerSecurityDescriptor(descriptor, &owner, &defaulted) < 0 || owner == nullptr) {
        return false;
    }
    return RtlEqualSid(owner, reinterpret_cast<TOKEN_USER*>(token_user)->User.Sid) ||
           RtlEqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(token_owner)->Owner);
}

// Under Wine a host symbolic link shows as a plain directory, and what is
// opened through it is its target (see paths/entry_removal.h): an entry is
// the directory itself only when the system names it by the temporary
// directory's own name, a backslash and its name.
static bool is_entry_itself(const removal_root& temporary, const wchar_t* path, const wchar_t* name) {
    if (temporary.name_length == 0) return false;
    removal_root entry;
    find_removal_root(&entry, path);
    const size_t name_length = wcslen(name);
    if (entry.name_length != temporary.name_length + 1 + name_length) return false;
    if (entry.name[temporary.name_length] != L'\\') return false;
    return CompareStringOrdinal(entry.name, static_cast<int>(temporary.name_length), temporary.name,
                                static_cast<int>(temporary.name_length), TRUE) == CSTR_EQUAL &&
           CompareStringOrdinal(entry.name + temporary.name_length + 1, static_cast<int>(name_length), name,
                                static_cast<int>(name_length), TRUE) == CSTR_EQUAL;
}

void remove_stale_run_directories(const wchar_t* directory) {
    wchar_t path[path_buffer_capacity];
    copy_string_bounded(path, directory, path_buffer_capacity);
    wchar_t* const last_backslash = wcsrchr(path, L'\\');
    if (last_backslash == nullptr) return;
    const size_t parent_length = static_cast<size_t>(last_backslash - path) + 1;
    *last_backslash = L'\0';
    // The temporary directory's own name (a drive root gives none, and then
    // nothing is taken for a run's directory).
    removal_root temporary;
    find_removal_root(&temporary, path);
    *last_backslash = L'\\';
    last_backslash[1] = L'\0';
    append_string_bounded(path, run_directory_prefix, path_buffer_capacity);
    append_string_bounded(path, L"*", path_buffer_capacity);

    WIN32_FIND_DATAW entry;
    const HANDLE search =
        FindFirstFileExW(path, FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (stop_requested.load()) break;
        DWORD process_id = 0;
        // Directories only: a file or a link named like a run's is not ours.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            !parse_run_directory_name(entry.cFileName, &process_id)) {
            continue;
        }
        if (parent_length + wcslen(entry.cFileName) >= path_buffer_capacity) continue;
        wcscpy(path + parent_length, entry.cFileName);
        if (run_parent_state(process_id, entry.ftCreationTime) != parent_state::gone) continue;
        if (!is_entry_itself(temporary, path, entry.cFileName) || !owned_by_current_user(path)) continue;
        // One pass, no retries: what is still in use stays for a later start.
        delete_directory_tree(path);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
}
