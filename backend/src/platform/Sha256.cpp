/*
 * Wraps one OpenSSL digest context, where good gates each step: a failure or a finished digest
 * clears it, and later calls then do nothing or return an empty string.
 */
#include "platform/Sha256.h"

#include <openssl/evp.h>

namespace platform {

Sha256::Sha256()
    : ctx(EVP_MD_CTX_new())
    , good(ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1)
{
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(ctx);
}

void Sha256::update(const void* data, std::size_t size)
{
    if (good && size > 0)
        good = EVP_DigestUpdate(ctx, data, size) == 1;
}

std::string Sha256::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!good || EVP_DigestFinal_ex(ctx, digest, &length) != 1) {
        good = false;
        return {};
    }
    good = false; // finished: no further update
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xa5 becomes "a5", so 32 bytes give 64 digits.
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0x0f];
    }
    return text;
}

} // namespace platform
