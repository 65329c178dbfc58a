#include "paths/local_app_data.h"

#include <windows.h>
#include <shlobj.h>

#include <stdlib.h>
#include <wchar.h>

#include "paths/bounded_string.h"
#include "paths/environment.h"
#include "paths/nt_api.h"
#include "paths/shell32.h"

// The registry is read through ntdll (paths/nt_api.h): the advapi32 calls
// would load advapi32, and the linker binds the Reg* names to advapi32
// before kernel32.
static counted_name counted(const wchar_t* text) {
    const USHORT bytes = static_cast<USHORT>(wcslen(text) * sizeof(wchar_t));
    return counted_name{bytes, bytes, text};
}

// A folder's text, unexpanded, and its NUL.
using folder_value = partial_key_value<local_folder_capacity * 2>;

static wchar_t ascii_upper(wchar_t unit) { return unit >= L'a' && unit <= L'z' ? unit - (L'a' - L'A') : unit; }

// The drive that holds the system's own Windows directory is a volume of
// this machine: Windows starts from a local disk (a network boot still
// presents it as one), and the system drive's letter is set up at boot,
// before anyone logs on who could map a network share to a letter; `net
// use` refuses a letter in use. So a path on it is local by its form alone.
// Asking the system instead costs a start about 2.5 ms under Wine (measured):
// GetDriveTypeW opens the root and asks the mount manager, another
// process, what kind of drive it is. Only the user's own processes could
// define the letter anew for the user's session, and they can change the
// registry value or the variable just as well. Every other drive is asked.
static bool is_system_drive(wchar_t drive) {
    wchar_t windows_directory[MAX_PATH];
    const UINT length = GetSystemWindowsDirectoryW(windows_directory, MAX_PATH);
    return length >= 3 && length < MAX_PATH && windows_directory[1] == L':' && windows_directory[2] == L'\\' &&
           ascii_upper(windows_directory[0]) == ascii_upper(drive);
}

bool is_absolute_local_path(const wchar_t* text) {
    const wchar_t drive = text[0];
    if (!((drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z'))) return false;
    if (text[1] != L':' || text[2] != L'\\' || text[3] == L'\0' || text[3] == L'\\') return false;
    // Every name between separators: not empty, not "." or "..". Final
    // backslashes are allowed (the shell's values come with or without one).
    for (const wchar_t* name = text + 3; *name != L'\0';) {
        const wchar_t* end = name;
        while (*end != L'\0' && *end != L'\\' && *end != L'/') ++end;
        const size_t length = static_cast<size_t>(end - name);
        if (*end == L'/') return false;
        if (length == 0) {
            // Only the backslashes at the very end may follow each other.
            while (*end == L'\\') ++end;
            if (*end != L'\0') return false;
            break;
        }
        if (name[0] == L'.' && (length == 1 || (length == 2 && name[1] == L'.'))) return false;
        if (*end == L'\0') break;
        name = end + 1;
    }
    if (is_system_drive(drive)) return true;
    const wchar_t root[] = {drive, L':', L'\\', L'\0'};
    const UINT type = GetDriveTypeW(root);
    return type != DRIVE_REMOTE && type != DRIVE_NO_ROOT_DIR && type != DRIVE_UNKNOWN;
}

static bool take_if_local(const wchar_t* candidate, wchar_t folder[local_folder_capacity]) {
    if (candidate == nullptr || wcslen(candidate) >= local_folder_capacity || !is_absolute_local_path(candidate)) {
        return false;
    }
    copy_string_bounded(folder, candidate, local_folder_capacity);
    size_t length = wcslen(folder);
    while (length > 3 && folder[length - 1] == L'\\') folder[--length] = L'\0';
    return true;
}

bool choose_local_app_data(const wchar_t* registry_text, const wchar_t* variable_value,
                           wchar_t folder[local_folder_capacity]) {
    if (registry_text != nullptr) {
        // The variables the value names come from this process's
        // environment, as for the shell, which expands it with the user's.
        wchar_t expanded[local_folder_capacity];
        const DWORD length = ExpandEnvironmentStringsW(registry_text, expanded, local_folder_capacity);
        // An unknown variable stays as "%NAME%", which fails the check.
        if (length != 0 && length <= local_folder_capacity && take_if_local(expanded, folder)) return true;
    }
    return take_if_local(variable_value, folder);
}

// The registry's text, unexpanded, into value; false when the key or the
// value is missing, is not a string or does not fit.
static bool read_registry_value(folder_value* value) {
    HANDLE user = nullptr;
    if (nt_failed(RtlOpenCurrentUser(KEY_READ, &user))) return false;
    const counted_name key_name =
        counted(L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders");
    const object_attributes attributes{sizeof(object_attributes), user, &key_name, object_case_insensitive, nullptr,
                                       nullptr};
    HANDLE key = nullptr;
    const NTSTATUS opened = NtOpenKey(&key, KEY_QUERY_VALUE, &attributes);
    NtClose(user);
    if (nt_failed(opened)) return false;
    const counted_name value_name = counted(L"Local AppData");
    ULONG returned = 0;
    // One unit kept back for the NUL the registry need not store.
    const NTSTATUS queried = NtQueryValueKey(key, &value_name, key_value_partial_information, value,
                                             sizeof(folder_value) - sizeof(wchar_t), &returned);
    NtClose(key);
    if (nt_failed(queried) || (value->type != REG_EXPAND_SZ && value->type != REG_SZ)) return false;
    value->data[value->data_length / sizeof(wchar_t)] = L'\0';
    return true;
}

bool find_local_app_data(wchar_t folder[local_folder_capacity]) {
    static folder_value value;
    const bool in_registry = read_registry_value(&value);
    wchar_t* const variable = get_environment_variable("LOCALAPPDATA");
    const bool chosen = choose_local_app_data(in_registry ? value.data : nullptr, variable, folder);
    free(variable);
    if (chosen) return true;
    // S_FALSE (a folder that does not exist) is a failure as well.
    wchar_t shell_folder[MAX_PATH];
    if (get_shell_folder_path(CSIDL_LOCAL_APPDATA, shell_folder) != S_OK) return false;
    copy_string_bounded(folder, shell_folder, local_folder_capacity);
    return true;
}
