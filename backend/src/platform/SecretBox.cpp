/*
 * Seals strings with AES-256-GCM under one key, which is read from a file, or created there, and
 * then held in memory. protect and unprotect each take the mutex, get the key through
 * loadKeyLocked and run one OpenSSL cipher context over the whole value. Only protect may create
 * the key file: unprotect fails without it, since a fresh key could open nothing sealed earlier.
 * Results are assigned after the last check has passed, so a failed call leaves the caller's
 * string as it was.
 */
#include "platform/SecretBox.h"

#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

bool readKeyFile(const std::string& path, std::string& key, std::string* error)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = "cannot read key file " + path + ": " + std::strerror(errno);
        return false;
    }
    // One byte more than a key, so that a longer file is noticed: it reads as 33 bytes and is
    // refused, where a 32-byte buffer would take its beginning for the key.
    char buf[kKeyBytes + 1];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n != static_cast<ssize_t>(kKeyBytes)) {
        if (error)
            *error = "key file " + path + " does not hold a " + std::to_string(kKeyBytes) + "-byte key";
        return false;
    }
    key.assign(buf, kKeyBytes);
    return true;
}

// Frees the context on every way out of its scope. ctx may be null, so its users test it before
// the first call.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

SecretBox::SecretBox(std::string keyFilePath)
    : keyPath(std::move(keyFilePath))
{
}

// The caller holds the mutex. After a success the key stays cached and the file is not looked at
// again; after a failure it stays empty, so the next call tries anew.
bool SecretBox::loadKeyLocked(bool create, std::string* error)
{
    if (!key.empty())
        return true;
    // An existing file is read even with create set: one of the wrong size gives an error and is
    // not replaced.
    if (::access(keyPath.c_str(), F_OK) == 0 || !create)
        return readKeyFile(keyPath, key, error);

    unsigned char fresh[kKeyBytes];
    if (RAND_bytes(fresh, sizeof fresh) != 1) {
        if (error)
            *error = "no random bytes for the key";
        return false;
    }
    // "a/b/key" makes the folder "a/b"; "key" and "/key" have none to make.
    auto slash = keyPath.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(keyPath.substr(0, slash), error))
        return false;
    // O_EXCL lets one creator win when two saw no file above; without it the later one would write
    // over a key already in use.
    int fd = ::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) // another store created it meanwhile
            return readKeyFile(keyPath, key, error);
        if (error)
            *error = "cannot create key file " + keyPath + ": " + std::strerror(errno);
        return false;
    }
    // The key counts only once it is flushed and closed without error. A partial file is removed,
    // or later calls would find it and fail on its size.
    bool ok = ::write(fd, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(keyPath.c_str());
        if (error)
            *error = "cannot write key file " + keyPath;
        return false;
    }
    key.assign(reinterpret_cast<const char*>(fresh), sizeof fresh);
    return true;
}

bool SecretBox::protect(const std::string& plain, std::string& sealed, std::string* error)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!loadKeyLocked(true, error))
        return false;
    // Fresh for each call, because a nonce repeated under the same key breaks GCM. The same text
    // sealed twice therefore gives different bytes.
    unsigned char nonce[kNonceBytes];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        if (error)
            *error = "no random bytes for the nonce";
        return false;
    }
    CipherCtx c;
    // GCM does not pad: 5 bytes of text give 12 + 5 + 16 = 33, with the cipher text at offset 12
    // and the tag at 17.
    std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    std::memcpy(o, nonce, kNonceBytes);
    int len = 0;
    // The cipher is set first without a key, so that the nonce length is fixed before the nonce is
    // passed. The tag can be fetched only after the final step.
    bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1
        && EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1
        && EVP_EncryptUpdate(c.ctx, o + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                             static_cast<int>(plain.size())) == 1
        && EVP_EncryptFinal_ex(c.ctx, o + kNonceBytes + len, &len) == 1
        && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, o + kNonceBytes + plain.size()) == 1;
    if (!ok) {
        if (error)
            *error = "encryption failed";
        return false;
    }
    sealed = std::move(out);
    return true;
}

bool SecretBox::unprotect(const std::string& sealed, std::string& plain, std::string* error)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The shortest sealed form is 28 bytes, that of an empty string. This test also keeps the
    // subtraction for ctLen from wrapping around.
    if (sealed.size() < kNonceBytes + kTagBytes) {
        if (error)
            *error = "protected value is too short";
        return false;
    }
    if (!loadKeyLocked(false, error))
        return false;
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    const size_t ctLen = sealed.size() - kNonceBytes - kTagBytes;
    std::string out(ctLen, '\0');
    CipherCtx c;
    int len = 0;
    unsigned char tag[kTagBytes];
    std::memcpy(tag, in + kNonceBytes + ctLen, kTagBytes);
    // The tag is compared in the final step, so the text in out is unverified until that succeeds.
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1
        && EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), in) == 1
        && EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in + kNonceBytes,
                             static_cast<int>(ctLen)) == 1
        && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1
        && EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
    if (!ok) {
        if (error)
            *error = "the value was protected with another key";
        return false;
    }
    plain = std::move(out);
    return true;
}

} // namespace platform
