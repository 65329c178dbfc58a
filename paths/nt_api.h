// ntdll's calls, status values and records that windows.h leaves out, in
// one place. The bootstrap calls ntdll, which every process has loaded
// already, where the advapi32 form of a call would make the loader bring in
// advapi32 and what it imports at every start of the parent and of the
// child: about 2.5 ms each under Wine (measured), for calls only the parent
// makes once. The prototypes are those of the Windows Driver Kit's
// ntifs.h/ntddk.h; ntdll's import library (-lntdll) resolves them.
#pragma once

#include <windows.h>

#include "paths/bounded_string.h"

// An NTSTATUS is a LONG, negative on failure.
using NTSTATUS = LONG;
inline bool nt_failed(NTSTATUS status) { return status < 0; }

// The status of a process ended by Ctrl+C (STATUS_CONTROL_C_EXIT).
constexpr NTSTATUS nt_status_control_c_exit = static_cast<NTSTATUS>(0xC000013A);

// NtQueryObject's ObjectTypeInformation: the record starts with the type's
// name as a counted string (a UNICODE_STRING, which windows.h leaves to
// winternl.h).
constexpr int object_type_information_class = 2;
struct counted_name {
    USHORT length_bytes;
    USHORT capacity_bytes;
    const wchar_t* units;
};
struct object_type_record {
    counted_name type_name;
    ULONG reserved[22];
};

// NtQueryObject's ObjectNameInformation: the object's name as a counted
// string, its units behind the record, with room for name_capacity units.
constexpr int object_name_information_class = 1;
template <size_t name_capacity>
struct object_name_record {
    counted_name name;
    wchar_t units[name_capacity];
};

// The registry key and value records of NtOpenKey and NtQueryValueKey
// (OBJECT_ATTRIBUTES, KEY_VALUE_PARTIAL_INFORMATION with room for a value of
// value_capacity units); names are counted strings as above.
struct object_attributes {
    ULONG length;
    HANDLE root_directory;
    const counted_name* object_name;
    ULONG attributes;
    void* security_descriptor;
    void* security_quality_of_service;
};
constexpr ULONG object_case_insensitive = 0x40;    // OBJ_CASE_INSENSITIVE
constexpr int key_value_partial_information = 2;
template <size_t value_capacity>
struct partial_key_value {
    ULONG title_index;
    ULONG type;
    ULONG data_length;
    wchar_t data[value_capacity];
};

extern "C" {
NTSTATUS NTAPI RtlOpenCurrentUser(ACCESS_MASK access, PHANDLE key);
NTSTATUS NTAPI NtOpenKey(PHANDLE key, ACCESS_MASK access, const object_attributes* attributes);
NTSTATUS NTAPI NtQueryValueKey(HANDLE key, const counted_name* value_name, int information_class, PVOID information,
                               ULONG length, PULONG returned_length);
NTSTATUS NTAPI NtQueryObject(HANDLE handle, int information_class, PVOID information, ULONG length,
                             PULONG returned_length);
NTSTATUS NTAPI NtOpenProcessToken(HANDLE process, ACCESS_MASK access, PHANDLE token);
NTSTATUS NTAPI NtQueryInformationToken(HANDLE token, TOKEN_INFORMATION_CLASS information_class, PVOID information,
                                       ULONG length, PULONG returned_length);
NTSTATUS NTAPI NtQuerySecurityObject(HANDLE handle, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor,
                                     ULONG length, PULONG returned_length);
NTSTATUS NTAPI NtClose(HANDLE handle);
NTSTATUS NTAPI RtlCreateAcl(PACL acl, ULONG length, ULONG revision);
NTSTATUS NTAPI RtlAddAccessAllowedAceEx(PACL acl, ULONG revision, ULONG flags, ACCESS_MASK mask, PSID sid);
NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, ULONG revision);
NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, BOOLEAN present, PACL acl,
                                            BOOLEAN defaulted);
NTSTATUS NTAPI RtlSetControlSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL mask,
                                               SECURITY_DESCRIPTOR_CONTROL bits);
NTSTATUS NTAPI RtlGetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID* owner, PBOOLEAN defaulted);
NTSTATUS NTAPI RtlGetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PBOOLEAN present, PACL* dacl,
                                            PBOOLEAN defaulted);
NTSTATUS NTAPI RtlGetAce(PACL acl, ULONG index, PVOID* ace);
BOOLEAN NTAPI RtlEqualSid(PSID first, PSID second);
ULONG NTAPI RtlNtStatusToDosError(NTSTATUS status);
}

// NtSetInformationFile's FileRenameInformation: the record is
// FILE_RENAME_INFO's layout, whose name may be relative to RootDirectory.
// kernelbase's SetFileInformationByHandle takes the name for a DOS path
// instead and fails a relative one with a root (Wine 8, measured: error 87).
constexpr int file_rename_information_class = 10;
struct io_status_record {
    union {
        NTSTATUS status;
        void* pointer;
    };
    ULONG_PTR information;
};
extern "C" NTSTATUS NTAPI NtSetInformationFile(HANDLE handle, io_status_record* status, PVOID information,
                                               ULONG length, int information_class);

// NtQueryInformationFile's FileInternalInformation: the file's ID
// (FILE_INTERNAL_INFORMATION), what a directory listing gives as FileId.
constexpr int file_internal_information_class = 6;
struct file_internal_record {
    LARGE_INTEGER index_number;
};
extern "C" NTSTATUS NTAPI NtQueryInformationFile(HANDLE handle, io_status_record* status, PVOID information,
                                                 ULONG length, int information_class);

// NtQueryFullAttributesFile: a file's attributes and times by its NT path
// ("\??\C:\..."), without a handle (FILE_NETWORK_OPEN_INFORMATION).
struct network_open_record {
    LARGE_INTEGER creation_time;
    LARGE_INTEGER last_access_time;
    LARGE_INTEGER last_write_time;
    LARGE_INTEGER change_time;
    LARGE_INTEGER allocation_size;
    LARGE_INTEGER end_of_file;
    ULONG attributes;
};
extern "C" NTSTATUS NTAPI NtQueryFullAttributesFile(const object_attributes* attributes, network_open_record* found);

// S-1-5-18, LocalSystem: revision 1, one sub-authority, the NT authority (5),
// SECURITY_LOCAL_SYSTEM_RID (18).
alignas(8) inline const unsigned char local_system_sid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};

// FILE_NAME_INFO (GetFileInformationByHandleEx's FileNameInfo) with room
// for a name of path_buffer_capacity units.
struct file_name_buffer {
    DWORD length_in_bytes;
    wchar_t units[path_buffer_capacity];
};
