#include "payload/private_directory.h"

#include <windows.h>

// Room for a TOKEN_USER and its SID (at most 68 bytes); aligned for the
// structure at its start.
static constexpr DWORD token_user_buffer_size = 128;
// An ACL header and two access-allowed ACEs with the largest SIDs.
static constexpr DWORD acl_buffer_size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE);

// The ACEs below apply to the directory and are inherited by every file
// and directory created inside it.
static constexpr BYTE inherit_to_everything = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

static uint32_t last_error_or(uint32_t fallback) {
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : fallback;
}

uint32_t create_private_directory(const wchar_t* path) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return last_error_or(ERROR_ACCESS_DENIED);
    alignas(8) unsigned char user_buffer[token_user_buffer_size];
    DWORD user_size = 0;
    const BOOL have_user = GetTokenInformation(token, TokenUser, user_buffer, sizeof user_buffer, &user_size);
    const uint32_t user_error = have_user ? ERROR_SUCCESS : last_error_or(ERROR_INSUFFICIENT_BUFFER);
    CloseHandle(token);
    if (!have_user) return user_error;
    const PSID user = reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid;

    alignas(8) unsigned char system_sid[SECURITY_MAX_SID_SIZE];
    DWORD system_sid_size = sizeof system_sid;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_sid_size)) return last_error_or(ERROR_INVALID_SID);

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
    if (!InitializeAcl(acl, sizeof acl_buffer, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit_to_everything, FILE_ALL_ACCESS, user) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit_to_everything, FILE_ALL_ACCESS, system_sid)) {
        return last_error_or(ERROR_INVALID_ACL);
    }

    // Protected: nothing the temporary directory passes down (on a shared
    // one, say, "Everyone: create files") is added to these entries.
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return last_error_or(ERROR_INVALID_SECURITY_DESCR);
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    // CreateDirectoryW fails on any existing name, a link included, and
    // never changes what is there.
    if (!CreateDirectoryW(path, &attributes)) return last_error_or(ERROR_CANNOT_MAKE);
    return ERROR_SUCCESS;
}
