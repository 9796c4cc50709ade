/*
 * Keeps the password record in memory and mirrors it to a file, with the mutex covering both the
 * record and the path. setPassword() salts and hashes the new text, swaps the record in and has
 * persistLocked() write it while the lock is still held. checkPassword() copies the record under
 * the lock and lets matches() derive the hash without it, so a slow derivation does not hold up
 * other callers. load() has to come first, because persisting fails while the path is empty.
 */
#include "remote/PasswordStore.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "platform/AtomicFile.h"

#include <Poco/Logger.h>
#include <Poco/UUIDGenerator.h>

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace {

// Applies to new records only. matches() takes the count from the record itself, so changing this
// value leaves passwords already stored usable.
constexpr int kIterations = 200000;
const char kPrefix[] = "pbkdf2$";

Poco::Logger& authLogger()
{
    return Poco::Logger::get("UiAuth");
}

} // namespace

void PasswordStore::load(const std::string& passwordFilePath)
{
    bool taken = false;
    {
        // The mutex is not recursive, so nothing in this block may call hasPassword() or record().
        std::lock_guard<std::mutex> lock(mutex);
        path = passwordFilePath;
        // Cleared before reading, so that a missing, unreadable or malformed file ends as "no
        // password" and not as the record of an earlier load().
        current.clear();
        try {
            std::ifstream in(passwordFilePath, std::ios::binary);
            if (in) {
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                // parseRecord() cuts the hash only at a line feed. A trailing space or carriage
                // return, left by an editor for instance, would become part of the hash and no
                // password would match.
                while (!text.empty()
                       && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
                    text.pop_back();
                int iterations = 0;
                std::string salt;
                std::string hash;
                // The parsed parts serve only as a check here; the text is kept whole and parsed
                // again at each password check.
                if (parseRecord(text, iterations, salt, hash))
                    current = text;
                else if (!text.empty())
                    LOG_WARNING(authLogger(), "ui_password.dat is malformed -- ignoring it, login stays disabled");
            }
        } catch (const std::exception& e) {
            LOG_WARNING(authLogger(), "reading password file failed: " + exceptionText(e));
        }
        // Noted under the lock, so that the log lines below can be written after it is released.
        taken = !current.empty();
    }
    if (taken)
        LOG_INFO(authLogger(), "UI password is set -- remote access requires login (loopback stays exempt)");
    else
        LOG_INFO(authLogger(), "No UI password set -- network access is REFUSED (loopback only). Set one from the "
                               "machine itself to enable LAN/WAN access.");
}

bool PasswordStore::hasPassword() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return !current.empty();
}

bool PasswordStore::setPassword(const std::string& newPassword)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (newPassword.empty()) {
        current.clear();
        const bool ok = persistLocked();
        if (ok)
            LOG_INFO(authLogger(), "UI password cleared -- login disabled");
        return ok;
    }
    // Salt and hash are both made before the record is touched, so a failure in either leaves the
    // old password in force.
    const std::string salt = randomToken();
    if (salt.empty())
        return false;
    std::string hash;
    try {
        hash = pbkdf2Hex(newPassword, salt, kIterations);
    } catch (const std::exception& e) {
        LOG_ERROR(authLogger(), "password hashing failed: " + exceptionText(e));
        return false;
    }
    // With 200000 iterations this gives 7 + 6 + 1 + 32 + 1 + 64 = 111 characters. Neither salt nor
    // hash can contain a '$', which parseRecord() relies on to find the fields.
    current = kPrefix + std::to_string(kIterations) + "$" + salt + "$" + hash;
    const bool ok = persistLocked();
    if (ok)
        LOG_INFO(authLogger(), "UI password set -- remote access now requires login");
    return ok;
}

bool PasswordStore::checkPassword(const std::string& password) const
{
    // record() returns a copy and has released the lock by the time matches() starts deriving.
    return matches(password, record());
}

std::string PasswordStore::record() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return current;
}

bool PasswordStore::matches(const std::string& password, const std::string& record)
{
    int iterations = 0;
    std::string salt;
    std::string hash;
    if (record.empty() || !parseRecord(record, iterations, salt, hash))
        return false;
    std::string computed;
    try {
        computed = pbkdf2Hex(password, salt, iterations);
    } catch (const std::exception& e) {
        LOG_WARNING(authLogger(), "password check failed: " + exceptionText(e));
        return false;
    }
    return constantTimeEquals(computed, hash);
}

// The caller must hold the mutex: path and current are read here without locking.
bool PasswordStore::persistLocked()
{
    Poco::Logger& log = authLogger();
    if (path.empty())
        return false;
    if (current.empty()) {
        // A file that is already gone (ENOENT) is the wanted result, so clearing a password that
        // was never stored succeeds.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            LOG_WARNING(log, "could not remove password file: " + path + ": " + std::strerror(errno));
            return false;
        }
        return true;
    }
    std::string error;
    switch (platform::writeFileAtomically(path, current, 0600, &error)) {
    case platform::AtomicWriteResult::Ok:
        return true;
    case platform::AtomicWriteResult::CannotOpenTemp:
        LOG_ERROR(log, "cannot open " + path + ".tmp: " + error);
        return false;
    case platform::AtomicWriteResult::Failed:
        // Leaves the switch for the general error line below; the other two results return from
        // their own case.
        break;
    }
    LOG_ERROR(log, "persisting password failed: " + error);
    return false;
}

std::string PasswordStore::randomToken()
{
    try {
        std::string text = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
        std::erase(text, '-');
        return text;
    } catch (const std::exception& e) {
        LOG_ERROR(authLogger(), "random generation failed: " + exceptionText(e));
        return std::string();
    }
}

std::string PasswordStore::pbkdf2Hex(const std::string& password, const std::string& salt, int iterations)
{
    unsigned char key[32];
    // The count is tested first, so OpenSSL is never called with zero or a negative number.
    if (iterations <= 0
        || PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                             iterations, EVP_sha256(), sizeof key, key)
            != 1)
        throw std::runtime_error("PKCS5_PBKDF2_HMAC failed");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof key);
    for (unsigned char b : key) {
        // High half first: the byte 0xAF gives 'a' (10), then 'f' (15).
        out += hex[b >> 4];
        out += hex[b & 0xf];
    }
    return out;
}

// The three outputs are assigned only after every check has passed, so a refused record leaves the
// caller's variables as they were.
bool PasswordStore::parseRecord(const std::string& record, int& iterations, std::string& salt, std::string& hash)
{
    // sizeof counts the terminating zero as well: 8 - 1 = 7.
    const size_t prefixLength = sizeof kPrefix - 1;
    if (record.size() < prefixLength || record.compare(0, prefixLength, kPrefix) != 0)
        return false;
    // In "pbkdf2$200000$ab$cd" saltStart is 13 and hashStart 16, so the count is the 6 characters
    // from 7, the salt the 2 from 14, and the hash starts at 17.
    const size_t saltStart = record.find('$', prefixLength);
    if (saltStart == std::string::npos)
        return false;
    const size_t hashStart = record.find('$', saltStart + 1);
    if (hashStart == std::string::npos)
        return false;
    const std::string countText = record.substr(prefixLength, saltStart - prefixLength);
    const std::string saltText = record.substr(saltStart + 1, hashStart - saltStart - 1);
    // Without a line feed find() gives npos; the length is then still huge, and substr() cuts it
    // to the end of the record.
    const std::string hashText = record.substr(hashStart + 1, record.find('\n', hashStart + 1) - hashStart - 1);
    if (countText.empty() || saltText.empty() || hashText.empty())
        return false;
    // strtol() sets errno on overflow but does not reset it on success, so an old ERANGE would
    // refuse a good record.
    errno = 0;
    char* end = nullptr;
    const long count = std::strtol(countText.c_str(), &end, 10);
    // Where long is wider than int, a count such as 3000000000 converts without ERANGE; the
    // INT_MAX test keeps the cast below from changing it.
    if (end == countText.c_str() || errno == ERANGE || count > INT_MAX || count < INT_MIN || count <= 0)
        return false;
    iterations = static_cast<int>(count);
    salt = saltText;
    hash = hashText;
    return true;
}
