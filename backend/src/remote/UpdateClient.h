#pragma once
#include "core/OwnPortGuard.h"
#include "remote/UpdateConfig.h"

#include <cstdint>
#include <string>

// The update client: whether the maker offers a newer version, and its installation. Free
// functions without state and without logging; every failure comes back as a text. They
// block the calling thread for the whole transfer.
namespace UpdateClient {

// The check's error for a build that names no update server (the default).
inline constexpr const char* kNoUpdateServer = "no update server is set for this build";
// Why a build that names no key to verify updates with installs none (the default).
inline constexpr const char* kNoUpdateKey = "this build names no key to verify updates with, so it installs none";

// The bytes the maker signs for a manifest: its version line and its SHA-256 line (in lower
// case) as "<version>\n<sha256>", so that a signed hash cannot stand for another version.
std::string signedManifestText(const std::string& version, const std::string& sha256);

// The result of checkForUpdate; the three manifest lines trimmed.
struct UpdateInfo {
    bool available = false; // the manifest's version is newer than the current one
    std::string current;
    std::string latest;
    std::string url;
    std::string sha256;
    std::string error; // empty on success
    // Empty when the manifest's fourth line, the base64 signature of signedManifestText,
    // verifies with the configured public key; otherwise why not (kNoUpdateKey without a key,
    // "manifest: missing signature", "manifest: the signature is not base64",
    // "manifest: <SignatureCheck's text>").
    std::string signatureProblem;
};

struct FetchResult {
    bool ok = false;
    std::string body;
    std::string error;
};

struct DownloadResult {
    bool ok = false;
    std::uint64_t bytes = 0; // written
    std::string sha256;      // lower-case hex digest of what was written; empty when it failed
    std::string error;
};

// GET of a text of at most limits.maxBytes. Errors: those of UpdateRequest::open, "read
// failed: <text>", "response exceeds manifest limit", "download truncated" (fewer bytes than
// the declared length); the body is empty on failure.
FetchResult fetchText(const std::string& url, const TransferLimits& limits, const OwnPortGuard& guard);

// GET into a new file at `path`, hashed while it is written. The file is created only once
// the answer is accepted: exclusively (an existing file or link of that name is an error,
// never written through), mode 0600. Errors: those of UpdateRequest::open, "download exceeds
// limit" (from the declared length, before any file exists, or from the bytes received),
// "cannot create <path> (<errno>)", "cannot write <path> (<errno>)", "read failed: <text>",
// "download truncated"; on any of them after the file was created, the file is deleted.
DownloadResult downloadToFile(const std::string& url, const std::string& path, const TransferLimits& limits,
                              const OwnPortGuard& guard);

// major * 10000 + minor * 100 + patch of "major.MMPP" (the part after the point padded with
// "0" on the left to four characters); 0 for a text without a point or without a digit in
// the major part.
std::int64_t parseVersionNumber(const std::string& text);

// Removes spaces, tabs, line feeds, vertical tabs, form feeds and carriage returns at both ends.
void trimWhitespace(std::string& text);

// Fetches the manifest (version, installer URL, SHA-256 and the signature on its first four
// lines), compares its version with the current one and checks the signature. Errors:
// kNoUpdateServer for a configuration without an update host (nothing is fetched), the
// fetch's text ("fetch failed" when it has none), "manifest: missing version", "manifest:
// missing url", "manifest: missing sha256", "manifest: empty fields". An empty SHA-256 line
// passes here; a signature that fails is no error of the check (signatureProblem).
UpdateInfo checkForUpdate(const UpdateConfig& config);

// The host of an "https://" URL in lower case, without port; empty for another scheme, an
// empty authority or one with user information ("@").
std::string httpsHostOf(const std::string& url);

// Downloads the installer into the updates folder (made when missing, mode 0700, after the
// files of earlier runs there are deleted), checks its SHA-256 over the whole file and hands
// it to the launcher. Empty on success; otherwise "refusing update: SHA-256 checksum is
// required", "refusing update: only https:// URLs are accepted", "refusing update: host not
// allowed: <host>", "cannot prepare <folder>: <text>", "download failed: <text>", "SHA-256
// computation failed", "SHA-256 mismatch: expected <hash> got <hash>" (the file is deleted
// at once), or the launcher's text.
std::string installUpdate(const std::string& url, const std::string& expectedSha256, const UpdateConfig& config);

} // namespace UpdateClient
