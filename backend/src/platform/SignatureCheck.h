#pragma once
#include <string>

namespace platform {

// Checks that `signature` (raw bytes) is the signature of `message` by the public key in
// `publicKeyPem`: Ed25519, or ECDSA on P-256 over the SHA-256 of the message (DER-encoded, as
// OpenSSL writes it). Empty when it is; otherwise what is wrong, in words ("the key cannot be
// read", "the key is neither Ed25519 nor ECDSA P-256", "the signature does not verify").
// OpenSSL; any thread.
std::string signatureProblem(const std::string& publicKeyPem, const std::string& message, const std::string& signature);

} // namespace platform
