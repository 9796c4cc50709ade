#pragma once
#include <openssl/types.h>

#include <cstddef>
#include <string>

namespace platform {

// An incremental SHA-256 digest (OpenSSL's EVP interface), fed while data passes by, so a
// large file is hashed as it is written instead of being read back. One thread at a time.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False when the digest could not be set up, or a step failed; then hex() is empty.
    bool ok() const { return good; }
    void update(const void* data, std::size_t size);
    // The 64 lower-case hexadecimal digits of everything fed so far; ends the digest (call once).
    std::string hex();

private:
    EVP_MD_CTX* ctx;
    bool good;
};

} // namespace platform
