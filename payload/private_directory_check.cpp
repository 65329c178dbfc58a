#include "payload/private_directory_check.h"

#include <windows.h>

#include <aclapi.h>
#include <wchar.h>

#include "paths/bounded_string.h"

// Room for a TOKEN_USER or TOKEN_OWNER and its SID.
static constexpr DWORD token_sid_buffer_size = 128;

struct file_name_buffer {
    DWORD length_in_bytes;
    wchar_t units[path_buffer_capacity];
};

// Through a link the system names what the link points to: the open
// directory must carry the very name it was opened by (in any letter
// case), without the drive, which the name relative to the volume leaves
// out.
static bool handle_has_name(HANDLE handle, const wchar_t* path) {
    static file_name_buffer name;
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, &name, sizeof name)) return false;
    const size_t length = name.length_in_bytes / sizeof(wchar_t);
    const wchar_t* expected = path;
    if (expected[0] != L'\0' && expected[1] == L':') expected += 2;
    const size_t expected_length = wcslen(expected);
    return length == expected_length &&
           CompareStringOrdinal(name.units, static_cast<int>(length), expected, static_cast<int>(expected_length),
                                TRUE) == CSTR_EQUAL;
}

static bool token_sid(HANDLE token, TOKEN_INFORMATION_CLASS kind, unsigned char* buffer, PSID* sid) {
    DWORD size = 0;
    if (!GetTokenInformation(token, kind, buffer, token_sid_buffer_size, &size)) return false;
    *sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid
                             : reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner;
    return true;
}

static bool owner_and_dacl_are_private(PSID owner, const ACL* dacl) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    alignas(8) unsigned char user_buffer[token_sid_buffer_size];
    alignas(8) unsigned char owner_buffer[token_sid_buffer_size];
    PSID user = nullptr;
    PSID default_owner = nullptr;
    const bool have_user = token_sid(token, TokenUser, user_buffer, &user);
    const bool have_owner = token_sid(token, TokenOwner, owner_buffer, &default_owner);
    CloseHandle(token);
    if (!have_user) return false;
    if (!EqualSid(owner, user) && !(have_owner && EqualSid(owner, default_owner))) return false;

    alignas(8) unsigned char system_sid[SECURITY_MAX_SID_SIZE];
    DWORD system_sid_size = sizeof system_sid;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_sid_size)) return false;
    // No DACL at all grants everybody everything.
    if (dacl == nullptr) return false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) return false;
        const ACE_HEADER* const header = static_cast<const ACE_HEADER*>(ace);
        // Denying takes nothing away from the owner's privacy.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
        const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        const bool owner_side = EqualSid(sid, user) || (have_owner && EqualSid(sid, default_owner));
        if (!owner_side && !EqualSid(sid, system_sid)) return false;
    }
    return true;
}

bool is_private_directory(const wchar_t* path) {
    // FILE_FLAG_OPEN_REPARSE_POINT: on Windows the link itself is opened and
    // shows as one; under Wine the target is, and its name gives it away.
    const HANDLE directory =
        CreateFileW(path, READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION information;
    bool is_private = GetFileInformationByHandle(directory, &information) &&
                      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                      handle_has_name(directory, path);
    PSID owner = nullptr;
    ACL* dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (is_private) {
        is_private = GetSecurityInfo(directory, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &descriptor) == ERROR_SUCCESS &&
                     owner_and_dacl_are_private(owner, dacl);
    }
    if (descriptor != nullptr) LocalFree(descriptor);
    CloseHandle(directory);
    return is_private;
}
