#pragma once
#include "kit/HttpTestServer.h"
#include "kit/TempDir.h"
#include "remote/UpdateConfig.h"

#include <memory>
#include <string>
#include <vector>

namespace kit {

// The lower-case hex SHA-256 of the bytes, computed by the framework's own digest (not the
// OpenSSL one the program uses).
std::string sha256Hex(const std::string& bytes);

// The key the tests sign manifests with: the private half of the build's test key when the
// build has one (VEXMORA_UPDATE_TEST_KEY), so that the built program trusts it; otherwise
// an Ed25519 key made at first use. Any thread.
class UpdateSigner {
public:
    static const UpdateSigner& forTests();
    // Whether the program of this build (UpdateConfig::builtIn) trusts this key.
    static bool programTrustsIt();

    const std::string& publicKeyPem() const { return publicPem; }
    // The base64 signature of UpdateClient::signedManifestText(version, sha256).
    std::string sign(const std::string& version, const std::string& sha256) const;

private:
    UpdateSigner();
    std::shared_ptr<void> key; // EVP_PKEY
    std::string publicPem;
};

// A manifest as the maker writes it: "<version>\n<url>\n<sha256>\n<signature>\n", signed by
// UpdateSigner::forTests().
std::string signedManifest(const std::string& version, const std::string& url, const std::string& sha256);

// The maker's update server as the tests play it: HTTPS on 127.0.0.1 with a certificate of
// the process-wide test CA for the names "localhost" and "updates.localhost" only (no address
// entry: the client must check the name it was given, not the address it connected to).
class UpdateServer {
public:
    UpdateServer();

    HttpTestServer& http() { return server; }
    // "https://<host>:<port><path>"
    std::string url(const std::string& path, const std::string& host = "localhost") const;

    // Serves the manifest text exactly as given, with its length.
    void manifest(const std::string& text);
    // Serves the package at `path` (with its length) and a signed manifest offering
    // `version`, its URL and its SHA-256.
    void offer(const std::string& version, const std::string& path, std::shared_ptr<const std::string> package);

    // The update client pointed at this server: updateHost "localhost:<port>", installers
    // allowed from "localhost" and "updates.localhost", the built-in limits, the version of
    // the build, downloads into `updatesFolder`, manifests verified with UpdateSigner's key.
    UpdateConfig config(const std::string& updatesFolder, std::shared_ptr<InstallerLauncher> launcher) const;

    static const char* manifestPath() { return "/updates/logger/linux_version.txt"; }

private:
    HttpTestServer server;
};

// A stand-in for systemd-run, written into a folder: records its arguments, one per line, in
// "<folder>/systemd-run.args", then behaves as told.
class StandInSystemdRun {
public:
    struct Behaviour {
        int exitCode = 0;
        std::string message;      // printed on standard error
        int seconds = 0;          // before it exits
        int installerSeconds = 0; // when set: leaves an "installer" running that long in the
                                  // background, holding its output open, which then writes
                                  // "<folder>/installer.done"
    };

    explicit StandInSystemdRun(const std::string& folder);
    StandInSystemdRun(const std::string& folder, const Behaviour& behaviour);

    const std::string& path() const { return program; }
    // The recorded arguments; empty when it has not run.
    std::vector<std::string> arguments() const;
    bool installerDone() const;

private:
    std::string program;
    std::string record;
    std::string done;
};

} // namespace kit
