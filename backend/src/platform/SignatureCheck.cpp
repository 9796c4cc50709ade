/*
 * Checks a signature over a message with a PEM public key and returns the reason for a refusal, or
 * an empty string when it verifies. The key's own type selects the scheme, and the smart pointers
 * free the OpenSSL objects on every return.
 */
#include "platform/SignatureCheck.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace platform {

std::string signatureProblem(const std::string& publicKeyPem, const std::string& message, const std::string& signature)
{
    // The BIO reads publicKeyPem's own memory without copying it, so the string must outlive it.
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(publicKeyPem.data(),
                                                                       static_cast<int>(publicKeyPem.size())),
                                                       &BIO_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        in ? PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
    if (!key)
        return "the key cannot be read";
    // Ed25519 signs the message itself; ECDSA its digest. No other kind of key is taken.
    const EVP_MD* digest = nullptr;
    // "EC" covers many curves, so the group name is compared too; OpenSSL calls P-256 prime256v1.
    if (EVP_PKEY_is_a(key.get(), "EC")) {
        char curve[64] = {};
        std::size_t length = 0;
        if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &length) != 1
            || std::string(curve) != "prime256v1")
            return "the key is neither Ed25519 nor ECDSA P-256";
        digest = EVP_sha256();
    } else if (!EVP_PKEY_is_a(key.get(), "ED25519")) {
        return "the key is neither Ed25519 nor ECDSA P-256";
    }
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // For Ed25519 digest is still null here, as OpenSSL requires for that kind of key.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, key.get()) != 1)
        return "the signature cannot be checked";
    // Only 1 means a match: 0 is a mismatch and a negative value an error, so testing for non-zero
    // would accept errors.
    const int verdict = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                         signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size());
    return verdict == 1 ? std::string() : "the signature does not verify";
}

} // namespace platform
