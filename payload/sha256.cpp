#include "payload/sha256.h"

#include <windows.h>

#include <bcrypt.h>
#include <limits.h>

// The functions of bcrypt.dll used here, bound once for every thread.
// BCryptHash, one call for all of this, exists only from Windows 10 on.
using open_provider_function = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE*, LPCWSTR, LPCWSTR, ULONG);
using create_hash_function = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE*, PUCHAR, ULONG, PUCHAR, ULONG,
                                               ULONG);
using hash_data_function = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
using finish_hash_function = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
using destroy_hash_function = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE);

static INIT_ONCE bind_once = INIT_ONCE_STATIC_INIT;
static create_hash_function create_hash;
static hash_data_function hash_data;
static finish_hash_function finish_hash;
static destroy_hash_function destroy_hash;
// An algorithm handle may be used by many threads at once; it stays open
// for the rest of the process, like the DLL.
static BCRYPT_ALG_HANDLE sha256_provider;

template <typename function>
static function bound(HMODULE module, const char* name) {
    // GetProcAddress hands every export out as FARPROC; go through void* to
    // the real signature.
    return reinterpret_cast<function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

static BOOL CALLBACK bind_bcrypt(INIT_ONCE*, void*, void**) {
    const HMODULE bcrypt = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (bcrypt == nullptr) return TRUE;
    const auto open_provider = bound<open_provider_function>(bcrypt, "BCryptOpenAlgorithmProvider");
    create_hash = bound<create_hash_function>(bcrypt, "BCryptCreateHash");
    hash_data = bound<hash_data_function>(bcrypt, "BCryptHashData");
    finish_hash = bound<finish_hash_function>(bcrypt, "BCryptFinishHash");
    destroy_hash = bound<destroy_hash_function>(bcrypt, "BCryptDestroyHash");
    if (open_provider == nullptr || create_hash == nullptr || hash_data == nullptr || finish_hash == nullptr ||
        destroy_hash == nullptr) {
        return TRUE;
    }
    if (!BCRYPT_SUCCESS(open_provider(&sha256_provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) sha256_provider = nullptr;
    return TRUE;
}

bool sha256_digest(const void* data, size_t size, unsigned char digest[sha256_digest_size]) {
    InitOnceExecuteOnce(&bind_once, bind_bcrypt, nullptr, nullptr);
    if (sha256_provider == nullptr) return false;
    // No buffer for the hash object: CNG allocates it (Windows 7 on).
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!BCRYPT_SUCCESS(create_hash(sha256_provider, &hash, nullptr, 0, nullptr, 0, 0))) return false;
    bool hashed = true;
    // BCryptHashData takes at most ULONG_MAX bytes a call; it does not
    // write to the input.
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t left = size; left > 0 && hashed;) {
        const ULONG part = left < ULONG_MAX ? static_cast<ULONG>(left) : ULONG_MAX;
        hashed = BCRYPT_SUCCESS(hash_data(hash, const_cast<PUCHAR>(bytes), part, 0));
        bytes += part;
        left -= part;
    }
    hashed = hashed && BCRYPT_SUCCESS(finish_hash(hash, digest, sha256_digest_size, 0));
    destroy_hash(hash);
    return hashed;
}
