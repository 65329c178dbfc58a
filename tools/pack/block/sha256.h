// SHA-256 by the system's maintained implementation: CNG (bcrypt.dll) on
// Windows, OpenSSL's libcrypto elsewhere; the bootstrap uses CNG too.
#pragma once

#include <array>
#include <cstddef>

class sha256 {
public:
    using digest = std::array<unsigned char, 32>;

    sha256();
    ~sha256();
    sha256(const sha256&) = delete;
    sha256& operator=(const sha256&) = delete;

    void update(const void* data, size_t size);
    // The digest of everything given; the object is spent afterwards.
    digest finish();

private:
    void* state_;  // the library's hash object
};
