// The update signature check against keys made here with OpenSSL: the two kinds of key it
// takes, the kinds it refuses, and signatures that are not the message's.
#include "platform/SignatureCheck.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Takes ownership of a raw key. A failed generation gives a null Key, which the test's first
// ASSERT catches.
Key made(EVP_PKEY* key)
{
    return Key(key, &EVP_PKEY_free);
}

// Returns the public half of the key as PEM text, the form in which signatureProblem takes it.
std::string publicPem(const Key& key)
{
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(out, key.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    // The data pointer refers to memory inside the BIO, so the text is copied before the BIO is
    // freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(out);
    return pem;
}

// As the maker signs: Ed25519 over the message, ECDSA over its SHA-256.
std::string signature(const Key& key, const EVP_MD* digest, const std::string& message)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t length = 0;
    std::string out;
    // Ed25519 takes no separate digest, so null is passed for it. The first EVP_DigestSign has no
    // output buffer and only reports the room needed. If either call fails, the result stays
    // empty.
    if (EVP_DigestSignInit(context, nullptr, digest, nullptr, key.get()) == 1
        && EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size())
            == 1) {
        out.resize(length);
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        // A DER-encoded ECDSA signature varies in length, and the first call reports only its
        // upper limit. The second call sets the real length, so spare bytes are cut off here.
        out.resize(length);
    }
    EVP_MD_CTX_free(context);
    return out;
}

TEST(SignatureCheckTest, OnlyASignatureOfTheMessageByAnEd25519OrP256KeyPasses)
{
    const Key ed = made(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    const Key otherEd = made(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    const Key p256 = made(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const Key p384 = made(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    // The key size goes through a variable argument list where OpenSSL reads a size_t, so a plain
    // int literal would have the wrong type.
    const Key rsa = made(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    ASSERT_TRUE(ed && otherEd && p256 && p384 && rsa);
    const std::string message = "35.1104\n" + std::string(64, 'c');
    const std::string edSigned = signature(ed, nullptr, message);
    // Changing one bit keeps the length right, so the refusal must come from the verification
    // itself and not from a length check.
    std::string flipped = edSigned;
    flipped[5] = static_cast<char>(flipped[5] ^ 1);

    // An empty problem means that the signature is accepted. The P-384 and RSA rows carry correct
    // signatures made with their own keys, so only the kind of key can be the reason for refusing
    // them. The shortened key keeps its 27-character first line and 13 characters of base64,
    // without an end line.
    const struct {
        const char* what;
        std::string pem;
        std::string message;
        std::string signature;
        std::string problem;
    } cases[] = {
        {"Ed25519", publicPem(ed), message, edSigned, ""},
        {"ECDSA P-256 over SHA-256", publicPem(p256), message, signature(p256, EVP_sha256(), message), ""},
        {"another message", publicPem(ed), message + "0", edSigned, "the signature does not verify"},
        {"a bit changed", publicPem(ed), message, flipped, "the signature does not verify"},
        {"another key's", publicPem(otherEd), message, edSigned, "the signature does not verify"},
        {"no signature", publicPem(ed), message, "", "the signature does not verify"},
        {"P-384", publicPem(p384), message, signature(p384, EVP_sha384(), message),
         "the key is neither Ed25519 nor ECDSA P-256"},
        {"RSA", publicPem(rsa), message, signature(rsa, EVP_sha256(), message),
         "the key is neither Ed25519 nor ECDSA P-256"},
        {"no key", "", message, edSigned, "the key cannot be read"},
        {"a key cut short", publicPem(ed).substr(0, 40), message, edSigned, "the key cannot be read"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::signatureProblem(c.pem, c.message, c.signature), c.problem) << c.what;
}

} // namespace
