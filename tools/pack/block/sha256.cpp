/*
 * Computes SHA-256 piece by piece, through CNG on Windows and OpenSSL's EVP interface elsewhere;
 * the preprocessor picks one of the two implementations. The constructor creates the library's
 * hash object and keeps it untyped in state_, update feeds it bytes, finish takes the digest out
 * and the destructor frees it. Call update as often as needed, then finish once. A failure in
 * setup, update or finish is thrown as pack_error.
 */
#include "block/sha256.h"

#include <algorithm>
#include <limits>

#include "base/pack_error.h"

#ifdef _WIN32

#include <windows.h>

#include <bcrypt.h>

namespace {

// Opened once for the process; CNG lets many hash objects share it.
BCRYPT_ALG_HANDLE provider() {
    // A static's initializer runs once even when threads race for it. If it throws, the static
    // stays unset and the next call tries again.
    static const BCRYPT_ALG_HANDLE handle = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            throw pack_error("SHA-256 is not available (BCryptOpenAlgorithmProvider failed)");
        }
        return opened;
    }();
    return handle;
}

}  // namespace

sha256::sha256() {
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
        throw pack_error("SHA-256 is not available (BCryptCreateHash failed)");
    }
    state_ = hash;
}

sha256::~sha256() { BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state_)); }

void sha256::update(const void* data, size_t size) {
    // At most ULONG bytes a call; CNG does not write to the input.
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    while (size > 0) {
        // size_t can be wider than ULONG: 5 GiB goes as one part of 4294967295 bytes and one of
        // 1073741825.
        const ULONG part = static_cast<ULONG>(std::min<size_t>(size, std::numeric_limits<ULONG>::max()));
        if (!BCRYPT_SUCCESS(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state_), bytes, part, 0))) {
            throw pack_error("SHA-256 failed (BCryptHashData)");
        }
        bytes += part;
        size -= part;
    }
}

sha256::digest sha256::finish() {
    digest result{};
    if (!BCRYPT_SUCCESS(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(state_), result.data(), result.size(), 0))) {
        throw pack_error("SHA-256 failed (BCryptFinishHash)");
    }
    return result;
}

#else

#include <openssl/evp.h>

sha256::sha256() {
    EVP_MD_CTX* const context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run for a constructor that throws, so the context is freed here;
        // EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(context);
        throw pack_error("SHA-256 is not available (OpenSSL)");
    }
    state_ = context;
}

sha256::~sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_)); }

void sha256::update(const void* data, size_t size) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), data, size) != 1) throw pack_error("SHA-256 failed (OpenSSL)");
}

sha256::digest sha256::finish() {
    digest result{};
    unsigned int size = 0;
    // The reported length must fill the 32-byte array exactly.
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state_), result.data(), &size) != 1 || size != result.size()) {
        throw pack_error("SHA-256 failed (OpenSSL)");
    }
    return result;
}

#endif
