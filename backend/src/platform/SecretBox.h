#pragma once
#include <mutex>
#include <string>

namespace platform {

// Stands in for the machine-bound data protection of the settings' secrets: AES-256-GCM
// with a random 32-byte key kept in a file of mode 0600 (created on the first protect).
// Like machine-scope protection it guards a copied settings file, not the machine itself.
// Thread-safe.
class SecretBox {
public:
    explicit SecretBox(std::string keyFilePath);

    // Sealed form: 12-byte nonce, cipher text, 16-byte tag.
    bool protect(const std::string& plain, std::string& sealed, std::string* error);
    // False when the key is missing or the tag does not match (another machine's file).
    bool unprotect(const std::string& sealed, std::string& plain, std::string* error);

    const std::string& keyFilePath() const { return keyPath; }

private:
    bool loadKeyLocked(bool create, std::string* error);

    std::string keyPath;
    std::mutex mutex;
    std::string key; // empty until loaded
};

} // namespace platform
