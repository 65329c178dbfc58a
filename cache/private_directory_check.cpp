#include "cache/private_directory_check.h"

#include <windows.h>

#include <wchar.h>

#include "paths/bounded_string.h"
#include "paths/nt_api.h"

// Room for a TOKEN_USER or TOKEN_OWNER and its SID.
static constexpr ULONG token_sid_buffer_size = 128;
// A directory's owner and DACL: a few ACEs with their SIDs.
static constexpr ULONG security_buffer_size = 4096;

// The name the system reports for an open file, relative to its volume:
// through a link it names what the link points to. Null when it cannot be
// learnt.
static const wchar_t* name_of_handle(HANDLE handle, file_name_buffer* name, size_t* length) {
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, name, sizeof *name)) return nullptr;
    *length = name->length_in_bytes / sizeof(wchar_t);
    return name->units;
}

// Room for the name of a directory that the shorter way below can check.
static constexpr size_t named_path_capacity = 1024;

// Whether the system names the open directory "\??\" and path itself, unit
// for unit. Wine names an open file by where it really is, every link on
// the way resolved and the letter case as stored, with the drive letter
// that leads there (Wine 8, measured: a directory opened through a link in
// its place or in a folder above it, or by a name in another letter case,
// is named by its target's path). So path's very units prove that neither
// path nor a folder above it is a link, and nothing else needs opening.
// Windows names the volume's device instead ("\Device\HarddiskVolume3\..."),
// and a link above or another letter case gives other units: those go the
// longer way below, as does a name too long for the record (which is the
// caller's own: the stale sweep's thread checks directories while the
// starting thread does).
static bool handle_is_named_path(HANDLE handle, const wchar_t* path) {
    object_name_record<named_path_capacity> record;
    ULONG returned = 0;
    if (nt_failed(NtQueryObject(handle, object_name_information_class, &record, sizeof record, &returned))) {
        return false;
    }
    static constexpr wchar_t prefix[] = L"\\??\\";
    constexpr size_t prefix_length = sizeof prefix / sizeof prefix[0] - 1;
    const size_t length = record.name.length_bytes / sizeof(wchar_t);
    const size_t path_length = wcslen(path);
    return record.name.units != nullptr && length == prefix_length + path_length &&
           wmemcmp(record.name.units, prefix, prefix_length) == 0 &&
           wmemcmp(record.name.units + prefix_length, path, path_length) == 0;
}

// Whether the directory open at handle is the one path names itself, not
// what a link in path's place points to. Under Wine a link cannot be opened
// as itself: the handle then names the link's target. The links above it
// are followed on both sides, since they may be links (a redirected profile
// folder, a junction for AppData): the open directory must carry the name
// of path's parent as the system reports it, "\" and path's last component
// (in any letter case).
static bool handle_has_name(HANDLE handle, const wchar_t* path) {
    if (handle_is_named_path(handle, path)) return true;
    static file_name_buffer name;
    static file_name_buffer parent_name;
    size_t length = 0;
    if (name_of_handle(handle, &name, &length) == nullptr) return false;
    const wchar_t* const last_separator = wcsrchr(path, L'\\');
    if (last_separator == nullptr || last_separator[1] == L'\0') return false;
    const wchar_t* const last_component = last_separator + 1;
    wchar_t parent[path_buffer_capacity];
    const size_t parent_length = static_cast<size_t>(last_separator - path);
    if (parent_length + 2 > path_buffer_capacity) return false;
    wmemcpy(parent, path, parent_length);
    // The root of a drive keeps its backslash ("C:\").
    const bool parent_is_root = parent_length == 2 && path[1] == L':';
    parent[parent_length] = L'\\';
    parent[parent_is_root ? parent_length + 1 : parent_length] = L'\0';
    const HANDLE parent_handle =
        CreateFileW(parent, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (parent_handle == INVALID_HANDLE_VALUE) return false;
    size_t expected_parent_length = 0;
    const bool have_parent = name_of_handle(parent_handle, &parent_name, &expected_parent_length) != nullptr;
    CloseHandle(parent_handle);
    if (!have_parent) return false;
    // A volume's root is named "\".
    if (expected_parent_length > 0 && parent_name.units[expected_parent_length - 1] == L'\\') --expected_parent_length;
    const size_t component_length = wcslen(last_component);
    return length == expected_parent_length + 1 + component_length &&
           CompareStringOrdinal(name.units, static_cast<int>(expected_parent_length), parent_name.units,
                                static_cast<int>(expected_parent_length), TRUE) == CSTR_EQUAL &&
           name.units[expected_parent_length] == L'\\' &&
           CompareStringOrdinal(name.units + expected_parent_length + 1, static_cast<int>(component_length),
                                last_component, static_cast<int>(component_length), TRUE) == CSTR_EQUAL;
}

static bool token_sid(HANDLE token, TOKEN_INFORMATION_CLASS kind, unsigned char* buffer, PSID* sid) {
    ULONG size = 0;
    if (NtQueryInformationToken(token, kind, buffer, token_sid_buffer_size, &size) < 0) return false;
    *sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid
                             : reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner;
    return true;
}

// How a directory's owner and DACL stand to the current user.
enum class security_kind { private_to_user, users_own, other };

static security_kind classify_owner_and_dacl(PSID owner, ACL* dacl) {
    HANDLE token = nullptr;
    if (NtOpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) < 0) return security_kind::other;
    alignas(8) unsigned char user_buffer[token_sid_buffer_size];
    alignas(8) unsigned char owner_buffer[token_sid_buffer_size];
    PSID user = nullptr;
    PSID default_owner = nullptr;
    const bool have_user = token_sid(token, TokenUser, user_buffer, &user);
    const bool have_owner = token_sid(token, TokenOwner, owner_buffer, &default_owner);
    NtClose(token);
    if (!have_user || owner == nullptr) return security_kind::other;
    if (!RtlEqualSid(owner, user) && !(have_owner && RtlEqualSid(owner, default_owner))) return security_kind::other;

    const PSID system = const_cast<unsigned char*>(local_system_sid);
    // No DACL at all grants everybody everything.
    if (dacl == nullptr) return security_kind::users_own;
    for (ULONG i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (RtlGetAce(dacl, i, &ace) < 0) return security_kind::users_own;
        const ACE_HEADER* const header = static_cast<const ACE_HEADER*>(ace);
        // Denying takes nothing away from the owner's privacy.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return security_kind::users_own;
        const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        const bool owner_side = RtlEqualSid(sid, user) || (have_owner && RtlEqualSid(sid, default_owner));
        if (!owner_side && !RtlEqualSid(sid, system)) return security_kind::users_own;
    }
    return security_kind::private_to_user;
}

bool is_private_directory(const wchar_t* path) { return examine_directory(path) == found_entry::private_directory; }

found_entry examine_open_directory(HANDLE directory, const wchar_t* path) {
    // The attributes alone: GetFileInformationByHandle also asks for the
    // volume's serial number, which Wine answers through the mount manager,
    // another process (about 1 ms of a start, measured).
    FILE_BASIC_INFO information;
    if (!GetFileInformationByHandleEx(directory, FileBasicInfo, &information, sizeof information) ||
        (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !handle_has_name(directory, path)) {
        return found_entry::link;
    }
    security_kind kind = security_kind::other;
    if ((information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        alignas(8) unsigned char descriptor[security_buffer_size];
        ULONG size = 0;
        PSID owner = nullptr;
        ACL* dacl = nullptr;
        BOOLEAN defaulted = FALSE;
        BOOLEAN dacl_present = FALSE;
        if (NtQuerySecurityObject(directory, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor,
                                  sizeof descriptor, &size) >= 0 &&
            RtlGetOwnerSecurityDescriptor(descriptor, &owner, &defaulted) >= 0 &&
            RtlGetDaclSecurityDescriptor(descriptor, &dacl_present, &dacl, &defaulted) >= 0) {
            kind = classify_owner_and_dacl(owner, dacl_present ? dacl : nullptr);
        }
    }
    switch (kind) {
    case security_kind::private_to_user:
        return found_entry::private_directory;
    case security_kind::users_own:
        return found_entry::own_directory;
    case security_kind::other:
        break;
    }
    return found_entry::other;
}

found_entry examine_directory(const wchar_t* path) {
    // FILE_FLAG_OPEN_REPARSE_POINT: on Windows the link itself is opened and
    // shows as one; under Wine the target is, and its name gives it away.
    const HANDLE directory =
        CreateFileW(path, READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return found_entry::nothing;
    const found_entry found = examine_open_directory(directory, path);
    CloseHandle(directory);
    return found;
}
