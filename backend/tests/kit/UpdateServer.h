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
    // Serves the package at `path` (with its length) and a manifest offering `version`, its
    // URL and its SHA-256.
    void offer(const std::string& version, const std::string& path, std::shared_ptr<const std::string> package);

    // The update client pointed at this server: updateHost "localhost:<port>", installers
    // allowed from "localhost" and "updates.localhost", the built-in limits, the version of
    // the build, downloads into `updatesFolder`.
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
