#include "payload/private_directory.h"

#include <windows.h>

#include "paths/nt_api.h"

// Room for a TOKEN_USER and its SID (at most 68 bytes); aligned for the
// structure at its start.
static constexpr ULONG token_user_buffer_size = 128;
// An ACL header and two access-allowed ACEs with the largest SIDs.
static constexpr ULONG acl_buffer_size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE);

// The ACEs below apply to the directory and are inherited by every file
// and directory created inside it.
static constexpr ULONG inherit_to_everything = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

static bool failed(NTSTATUS status) { return nt_failed(status); }

uint32_t create_private_directory(const wchar_t* path) {
    HANDLE token = nullptr;
    NTSTATUS status = NtOpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    if (failed(status)) return RtlNtStatusToDosError(status);
    alignas(8) unsigned char user_buffer[token_user_buffer_size];
    ULONG user_size = 0;
    status = NtQueryInformationToken(token, TokenUser, user_buffer, sizeof user_buffer, &user_size);
    NtClose(token);
    if (failed(status)) return RtlNtStatusToDosError(status);
    const PSID user = reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid;
    const PSID system = const_cast<unsigned char*>(local_system_sid);

    // Full access for two principals and nobody else:
    // - the user the process runs as: the parent writes the files, the child
    //   loads the DLL, and the application may add files of its own;
    // - LocalSystem, the account of the system itself. Windows grants it
    //   full access to every user's profile and temporary directory, and
    //   its services (antimalware, backup, disk clean-up) expect to open
    //   what they find there. It holds privileges that pass any DACL anyway
    //   (backup, taking ownership), so the entry lets in no one who could
    //   not get in already.
    // Administrators, Everyone and the user's groups get no entry; the owner
    // (the user) keeps the rights to read and change the DACL itself.
    alignas(8) unsigned char acl_buffer[acl_buffer_size];
    ACL* const acl = reinterpret_cast<ACL*>(acl_buffer);
    if (failed(status = RtlCreateAcl(acl, sizeof acl_buffer, ACL_REVISION)) ||
        failed(status = RtlAddAccessAllowedAceEx(acl, ACL_REVISION, inherit_to_everything, FILE_ALL_ACCESS, user)) ||
        failed(status = RtlAddAccessAllowedAceEx(acl, ACL_REVISION, inherit_to_everything, FILE_ALL_ACCESS, system))) {
        return RtlNtStatusToDosError(status);
    }

    // Protected: nothing the temporary directory passes down (on a shared
    // one, say, "Everyone: create files") is added to these entries.
    SECURITY_DESCRIPTOR descriptor;
    if (failed(status = RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) ||
        failed(status = RtlSetDaclSecurityDescriptor(&descriptor, TRUE, acl, FALSE)) ||
        failed(status = RtlSetControlSecurityDescriptor(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))) {
        return RtlNtStatusToDosError(status);
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    // CreateDirectoryW fails on any existing name, a link included, and
    // never changes what is there.
    if (!CreateDirectoryW(path, &attributes)) {
        const DWORD error = GetLastError();
        return error != ERROR_SUCCESS ? error : ERROR_CANNOT_MAKE;
    }
    return ERROR_SUCCESS;
}
