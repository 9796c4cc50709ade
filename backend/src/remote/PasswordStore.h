#pragma once
#include <mutex>
#include <string>

// The one password of the installation, stored only as a salted PBKDF2-HMAC-SHA-256 record
// ("pbkdf2$<iterations>$<salt>$<hash>") in ui_password.dat. Owned by the UI login state; any
// thread may call it and nothing throws. One lock guards the file's path and the record: the
// record is replaced whole, so every check meets exactly one password. Logs on "UiAuth".
class PasswordStore {
public:
    // Remembers the file's path and reads its record; a missing file means no password.
    void load(const std::string& passwordFilePath);

    bool hasPassword() const;

    // Sets a new password (the empty text clears it) and writes the record file (mode 0600,
    // replaced atomically; deleted when cleared). Holds the lock throughout, hashing
    // included. False when hashing or persisting failed; after a failed persist the new
    // record still holds in memory.
    bool setPassword(const std::string& newPassword);

    // Verifies against the stored record with its own salt and iteration count, outside the
    // lock, comparing in constant time.
    bool checkPassword(const std::string& password) const;

    // The record as it stands (empty: no password), for a caller that checks several
    // passwords against one moment.
    std::string record() const;
    // Whether a password matches a record; false for a record parseRecord refuses.
    static bool matches(const std::string& password, const std::string& record);

    // 32 lower-case hexadecimal digits from a random UUID; empty on failure.
    static std::string randomToken();
    // PBKDF2 with HMAC-SHA-256 and a 32-byte key, as 64 lower-case hexadecimal digits. The
    // salt is used as the text it is. Throws std::runtime_error when the computation fails.
    static std::string pbkdf2Hex(const std::string& password, const std::string& salt, int iterations);
    // "pbkdf2$<iterations>$<salt>$<hash>": iterations greater than 0 (its leading number),
    // salt and hash non-empty; the hash ends at the first line feed.
    static bool parseRecord(const std::string& record, int& iterations, std::string& salt, std::string& hash);

private:
    bool persistLocked();

    mutable std::mutex mutex;
    std::string path;
    std::string current; // empty: no password
};
