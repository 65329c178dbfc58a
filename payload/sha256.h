// SHA-256 by the system's own implementation, CNG (bcrypt.dll, on every
// Windows since Vista). The DLL is loaded on first use, by whichever
// thread hashes first: only a cached first start hashes, so no other start
// pays for loading it.
#pragma once

#include <stddef.h>

constexpr size_t sha256_digest_size = 32;

// The digest of size bytes at data; false when the system cannot give it
// (no bcrypt.dll, no SHA-256 provider). Any thread.
bool sha256_digest(const void* data, size_t size, unsigned char digest[sha256_digest_size]);
