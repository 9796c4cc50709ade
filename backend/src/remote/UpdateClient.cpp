/*
 * Reads a short manifest over HTTPS to learn whether a newer package exists, and downloads, checks
 * and launches such a package. Both transfers go through readBody, which pulls blocks from an
 * UpdateRequest and pushes them into a sink: a string for the manifest, a file and a running hash
 * for the package. The check and the installation do not call each other, so the address and the
 * hash reach installUpdate as arguments. There the order matters: the address is vetted before
 * folder or network are touched, and the launcher gets the file only after its digest matched.
 */
#include "remote/UpdateClient.h"

#include "core/TextUtil.h"
#include "platform/AtomicFile.h"
#include "platform/Sha256.h"
#include "platform/SignatureCheck.h"
#include "remote/InstallerLauncher.h"
#include "remote/UpdateRequest.h"

#include <Poco/Base64Decoder.h>
#include <Poco/URI.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace UpdateClient {

namespace {

// Prefix and suffix serve both the name built in installUpdate and the match in
// deleteEarlierPackages; if the two differed, old packages would pile up in the folder.
const std::string kPackagePrefix = "vexmora_logger_update_";
const std::string kPackageSuffix = ".deb";

// ReadFailed comes with a text in readError and SinkFailed with one that the sink keeps itself;
// OverLimit and Truncated get theirs from sizeError.
enum class BodyEnd { Complete, OverLimit, Truncated, ReadFailed, SinkFailed };

// Reads the body in reads of at most limits.readSize into `sink` (false from it stops the transfer),
// counting the bytes against the limit and, at the end, against the declared length.
BodyEnd readBody(UpdateRequest& request, const TransferLimits& limits,
                 const std::function<bool(const char*, std::size_t)>& sink, std::uint64_t& total,
                 std::string& readError)
{
    std::vector<char> buffer(limits.readSize);
    total = 0;
    try {
        for (;;) {
            const std::size_t n = request.read(buffer.data(), buffer.size());
            if (n == 0)
                break;
            // Tested before the sink sees the block, so nothing beyond the limit is stored. With
            // maxBytes 10 and total 8, a read of 2 passes and a read of 3 ends the transfer.
            if (total + n > limits.maxBytes)
                return BodyEnd::OverLimit;
            if (!sink(buffer.data(), n))
                return BodyEnd::SinkFailed;
            total += n;
        }
    } catch (const std::exception& e) {
        readError = "read failed: " + exceptionText(e);
        return BodyEnd::ReadFailed;
    }
    const std::int64_t declared = request.contentLength();
    // A negative length means that none was declared; the end of the stream then counts as the end
    // of the body.
    if (declared >= 0 && total != static_cast<std::uint64_t>(declared))
        return BodyEnd::Truncated;
    return BodyEnd::Complete;
}

// The text of a transfer that ended early by size; read and write failures carry their own.
std::string sizeError(BodyEnd end, const std::string& overLimit)
{
    if (end == BodyEnd::OverLimit)
        return overLimit;
    if (end == BodyEnd::Truncated)
        return "download truncated";
    // The other ends give an empty text, and downloadToFile takes an empty error as success, so a
    // sink that fails must have left its own text.
    return {};
}

// The host that the connection would go to, as the URL library reads the address: it must be
// the one checked against the allow-list, so that no difference between two readings of one
// address can send the request elsewhere.
bool connectsTo(const std::string& url, const std::string& host)
{
    // Poco::URI throws on text it cannot parse, which counts as no match. The given host must
    // already be in lower case, as httpsHostOf returns it.
    try {
        const Poco::URI uri(url);
        return uri.getUserInfo().empty() && lowerAscii(uri.getHost()) == host;
    } catch (const std::exception&) {
        return false;
    }
}

// A decimal number as strtoll reads it (leading white space and a sign accepted, reading
// stops at the first non-digit); nothing when there is no digit.
bool readNumber(const std::string& text, std::int64_t& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like an overflow here.
    errno = 0;
    value = std::strtoll(begin, &end, 10);
    return end != begin && errno != ERANGE;
}

// Two digits for each byte, so 8 bytes give 16 characters. The result is empty when the random
// generator fails, and the caller must test for that before building a name from it.
std::string randomHex(std::size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : raw) {
        text += digits[b >> 4];
        text += digits[b & 0x0f];
    }
    return text;
}

// Reads errno at the moment of the call, so it belongs directly after the call that failed.
std::string errnoCode()
{
    return "(" + std::to_string(errno) + ")";
}

// The updates folder, made when missing and kept to this account alone: a folder (not a
// link to one) owned by the effective user, mode 0700.
bool prepareFolder(const std::string& folder, std::string& error)
{
    const auto slash = folder.find_last_of('/');
    // Only the parents are made here; the last folder is left to mkdir below, which gives it mode
    // 0700 from the start. A slash at position 0 means that the parent is the root, which needs no
    // making.
    if (slash != std::string::npos && slash > 0 && !platform::makeDirectories(folder.substr(0, slash), &error))
        return false;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test below. This
    // matters because EEXIST from mkdir says nothing about what kind of entry exists.
    if (::lstat(folder.c_str(), &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        error = "not a folder of this user";
        return false;
    }
    // The mask includes the set-id and sticky bits, so a folder with mode 02700 is also brought
    // back to 0700.
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

// Packages of earlier runs; nothing else in the folder is touched.
void deleteEarlierPackages(const std::string& folder)
{
    // A folder that cannot be opened is passed over: the clean-up reports nothing and does not
    // stop the installation.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The strict length test keeps prefix and suffix from overlapping and asks for at least
        // one character between them: they take 22 and 4 characters, so a matching name has 27 or
        // more. The names made by installUpdate have 42.
        if (name.size() > kPackagePrefix.size() + kPackageSuffix.size() && name.rfind(kPackagePrefix, 0) == 0
            && name.compare(name.size() - kPackageSuffix.size(), kPackageSuffix.size(), kPackageSuffix) == 0)
            ::unlinkat(::dirfd(dir), name.c_str(), 0); // a folder of that name stays
    }
    ::closedir(dir);
}

// Base64 without line breaks or padding errors; false for anything else.
bool decodeBase64(const std::string& text, std::string& bytes)
{
    // The alphabet is checked first, so blanks and line breaks are refused here whatever the
    // decoder would do with them.
    if (text.empty() || text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")
                            != std::string::npos)
        return false;
    try {
        std::istringstream in(text);
        Poco::Base64Decoder decoder(in);
        // The iterator reads the stream's buffer directly, so an exception from the decoder
        // arrives in the catch below instead of only setting a state bit on the stream.
        bytes.assign(std::istreambuf_iterator<char>(decoder), std::istreambuf_iterator<char>());
        return !bytes.empty();
    } catch (const std::exception&) {
        return false;
    }
}

// Needs info.latest and info.sha256 filled in, since the signed text is built from them. The key
// is tested first, so a build without one reports that whatever the manifest holds.
std::string signatureProblemOf(const std::string& manifestLine, const UpdateInfo& info, const UpdateConfig& config)
{
    if (config.publicKeyPem.empty())
        return kNoUpdateKey;
    if (manifestLine.empty())
        return "manifest: missing signature";
    std::string signature;
    if (!decodeBase64(manifestLine, signature))
        return "manifest: the signature is not base64";
    const std::string problem
        = platform::signatureProblem(config.publicKeyPem, signedManifestText(info.latest, info.sha256), signature);
    return problem.empty() ? problem : "manifest: " + problem;
}

} // namespace

// There is no line feed at the end, and only the hash is lowered: version "1.0203" with hash
// "AB12" gives "1.0203", a line feed and "ab12". A signer must produce exactly these bytes.
std::string signedManifestText(const std::string& version, const std::string& sha256)
{
    return version + "\n" + lowerAscii(sha256);
}

FetchResult fetchText(const std::string& url, const TransferLimits& limits, const OwnPortGuard& guard)
{
    FetchResult result;
    UpdateRequest request;
    if (!request.open(url, limits.timeout, guard, result.error))
        return result;
    std::uint64_t total = 0;
    std::string body;
    const BodyEnd end = readBody(
        request, limits,
        [&](const char* data, std::size_t n) {
            body.append(data, n);
            return true;
        },
        total, result.error);
    // The body is handed over only when complete. ReadFailed is left out below because readBody
    // has already filled result.error, which the empty text from sizeError would wipe.
    if (end == BodyEnd::Complete) {
        result.ok = true;
        result.body = std::move(body);
    } else if (end != BodyEnd::ReadFailed) {
        result.error = sizeError(end, "response exceeds manifest limit");
    }
    return result;
}

DownloadResult downloadToFile(const std::string& url, const std::string& path, const TransferLimits& limits,
                              const OwnPortGuard& guard)
{
    DownloadResult result;
    UpdateRequest request;
    if (!request.open(url, limits.timeout, guard, result.error))
        return result;
    const std::int64_t declared = request.contentLength();
    // The sign is tested first: -1, for no declared length, would become a huge number in the cast
    // and be refused.
    if (declared >= 0 && static_cast<std::uint64_t>(declared) > limits.maxBytes) {
        result.error = "download exceeds limit";
        return result;
    }
    // O_CLOEXEC keeps a program started meanwhile from another thread from inheriting the open
    // file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        result.error = "cannot create " + path + " " + errnoCode();
        return result;
    }
    platform::Sha256 digest;
    std::string writeError;
    const auto write = [&](const char* data, std::size_t n) {
        // The block is hashed once, before the loop; hashing inside it would count the remainder
        // again after each partial write.
        digest.update(data, n);
        while (n > 0) {
            const ssize_t written = ::write(fd, data, n);
            if (written < 0 && errno == EINTR)
                continue;
            // write may take only part of a block: if 4096 of 65536 bytes go out, the loop goes on
            // with 61440. A result of 0 counts as a failure, so the loop cannot spin without
            // progress.
            if (written <= 0) {
                writeError = "cannot write " + path + " " + errnoCode();
                return false;
            }
            data += written;
            n -= static_cast<std::size_t>(written);
        }
        return true;
    };
    std::uint64_t total = 0;
    const BodyEnd end = readBody(request, limits, write, total, result.error);
    // The file is closed on every path, and close can report a write error that was delayed until
    // now. After a transfer that had already failed, the earlier cause is kept.
    if (::close(fd) != 0 && end == BodyEnd::Complete)
        writeError = "cannot write " + path + " " + errnoCode();
    if (end != BodyEnd::ReadFailed)
        result.error = sizeError(end, "download exceeds limit");
    if (!writeError.empty())
        result.error = writeError;
    // From here the error text decides, not `end`: a failed close after a complete body also lands
    // here and removes the file.
    if (!result.error.empty()) {
        ::unlink(path.c_str());
        return result;
    }
    result.ok = true;
    result.bytes = total;
    result.sha256 = digest.hex();
    return result;
}

// "1.203" is padded to "0203" after the point and gives 10203, while "2.1" becomes "0001" and
// gives 20001. Characters after the fourth are ignored, so "1.02034" is 10203 too.
std::int64_t parseVersionNumber(const std::string& text)
{
    const auto point = text.find('.');
    if (text.empty() || point == std::string::npos)
        return 0;
    std::string rest = text.substr(point + 1);
    if (rest.size() < 4)
        rest.insert(0, 4 - rest.size(), '0');
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    if (!readNumber(text.substr(0, point), major) || !readNumber(rest.substr(0, 2), minor)
        || !readNumber(rest.substr(2, 2), patch))
        return 0;
    std::int64_t number = 0;
    // Only the major part can be large, as the other two come from two characters each. Signed
    // overflow is undefined in C++, hence the checked operations.
    if (__builtin_mul_overflow(major, 10000, &number) || __builtin_add_overflow(number, minor * 100 + patch, &number))
        return 0; // no version that can be read
    return number;
}

void trimWhitespace(std::string& text)
{
    static const char* const blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    // The tail goes first, because erasing the head would shift the text and make positions found
    // in it stale. A non-blank character is known to exist here, so the search cannot fail.
    text.erase(text.find_last_not_of(blanks) + 1);
    text.erase(0, first);
}

UpdateInfo checkForUpdate(const UpdateConfig& config)
{
    UpdateInfo info;
    info.current = config.currentVersion;
    if (config.updateHost.empty()) {
        info.error = kNoUpdateServer;
        return info;
    }
    const FetchResult fetched = fetchText(config.manifestUrl(), config.manifest, OwnPortGuard(config.ownPorts));
    if (!fetched.ok) {
        info.error = fetched.error.empty() ? "fetch failed" : fetched.error;
        return info;
    }
    // A line is there when at least one byte is left for it, be it only its line feed.
    std::string lines[3];
    static const char* const missing[3] = {"manifest: missing version", "manifest: missing url",
                                           "manifest: missing sha256"};
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        // For the body "a\nb\n", `at` equals the size 4 when the third line is due, which reports
        // the missing hash. Without the last line feed `at` ends one past the size, hence >= and
        // not ==.
        if (at >= fetched.body.size()) {
            info.error = missing[i];
            return info;
        }
        const auto end = std::min(fetched.body.find('\n', at), fetched.body.size());
        lines[i] = fetched.body.substr(at, end - at);
        trimWhitespace(lines[i]);
        at = end + 1;
    }
    if (lines[0].empty() || lines[1].empty()) {
        info.error = "manifest: empty fields";
        return info;
    }
    info.latest = lines[0];
    info.url = lines[1];
    info.sha256 = lines[2];
    // A version that cannot be read counts as 0: in the manifest it is not newer than a current
    // version of 0 or more, and as the current one it makes any positive version newer.
    info.available = parseVersionNumber(info.current) < parseVersionNumber(info.latest);
    // `at` may lie one past the end when the third line had no line feed, and substr would throw
    // there.
    std::string signature = at < fetched.body.size()
        ? fetched.body.substr(at, std::min(fetched.body.find('\n', at), fetched.body.size()) - at)
        : std::string();
    trimWhitespace(signature);
    info.signatureProblem = signatureProblemOf(signature, info, config);
    return info;
}

std::string httpsHostOf(const std::string& url)
{
    static const std::string scheme = "https://";
    if (url.size() < scheme.size() || url.compare(0, scheme.size(), scheme) != 0)
        return {};
    const std::string rest = url.substr(scheme.size());
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string::npos)
        return {};
    return lowerAscii(authority.substr(0, authority.find(':')));
}

std::string installUpdate(const std::string& url, const std::string& expectedSha256, const UpdateConfig& config)
{
    if (expectedSha256.empty())
        return "refusing update: SHA-256 checksum is required";
    const std::string host = httpsHostOf(url);
    if (host.empty() || !connectsTo(url, host))
        return "refusing update: only https:// URLs are accepted";
    // Whole names are compared: a subdomain of a listed host needs an entry of its own.
    if (std::find(config.allowedUpdateHosts.begin(), config.allowedUpdateHosts.end(), host)
        == config.allowedUpdateHosts.end())
        return "refusing update: host not allowed: " + host;

    std::string error;
    if (!prepareFolder(config.updatesFolder, error))
        return "cannot prepare " + config.updatesFolder + ": " + error;
    // Runs before the new file exists, since the new name matches the same pattern and would be
    // deleted too.
    deleteEarlierPackages(config.updatesFolder);
    const std::string name = randomHex(8);
    if (name.empty())
        return "cannot prepare " + config.updatesFolder + ": no random file name";
    const std::string path = config.updatesFolder + "/" + kPackagePrefix + name + kPackageSuffix;

    const DownloadResult download = downloadToFile(url, path, config.installer, OwnPortGuard(config.ownPorts));
    if (!download.ok)
        return "download failed: " + download.error;
    if (download.sha256.empty()) {
        ::unlink(path.c_str());
        return "SHA-256 computation failed";
    }
    // The digest is lower-case hex, so a hash given in capitals must be lowered before the
    // comparison.
    const std::string expected = lowerAscii(expectedSha256);
    if (expected != download.sha256) {
        ::unlink(path.c_str());
        return "SHA-256 mismatch: expected " + expected + " got " + download.sha256;
    }
    // The file stays on disk whatever the launcher returns; the next installation removes it
    // through deleteEarlierPackages.
    return config.launcher->launch(path);
}

} // namespace UpdateClient
