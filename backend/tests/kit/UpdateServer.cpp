#include "kit/UpdateServer.h"

#include "kit/TestCa.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

#include <sstream>
#include <sys/stat.h>

namespace kit {

namespace {

HttpTestServer::Tls updateServerCertificate()
{
    const TestCa::ServerCert cert = TestCa::trustForProcess().issue({"localhost", "updates.localhost"});
    return {cert.certFile, cert.keyFile};
}

HttpTestReply withLength(std::shared_ptr<const std::string> body, const std::string& type)
{
    HttpTestReply reply = HttpTestReply::stream(std::move(body));
    reply.contentType = type;
    reply.contentLength = true;
    return reply;
}

// A shell word in single quotes.
std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

std::string sha256Hex(const std::string& bytes)
{
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

UpdateServer::UpdateServer()
    : server(updateServerCertificate())
{
}

std::string UpdateServer::url(const std::string& path, const std::string& host) const
{
    return server.url(path, host);
}

void UpdateServer::manifest(const std::string& text)
{
    server.route(manifestPath(), withLength(std::make_shared<const std::string>(text), "text/plain"));
}

void UpdateServer::offer(const std::string& version, const std::string& path, std::shared_ptr<const std::string> package)
{
    const std::string digest = sha256Hex(*package);
    server.route(path, withLength(std::move(package), "application/vnd.debian.binary-package"));
    manifest(version + "\n" + url(path) + "\n" + digest + "\n");
}

UpdateConfig UpdateServer::config(const std::string& updatesFolder, std::shared_ptr<InstallerLauncher> launcher) const
{
    UpdateConfig c = UpdateConfig::builtIn();
    c.updateHost = "localhost:" + std::to_string(server.port());
    c.allowedUpdateHosts = {"localhost", "updates.localhost"};
    c.updatesFolder = updatesFolder;
    c.launcher = std::move(launcher);
    return c;
}

StandInSystemdRun::StandInSystemdRun(const std::string& folder)
    : StandInSystemdRun(folder, Behaviour())
{
}

StandInSystemdRun::StandInSystemdRun(const std::string& folder, const Behaviour& behaviour)
    : program(folder + "/systemd-run")
    , record(folder + "/systemd-run.args")
    , done(folder + "/installer.done")
{
    std::string script = "#!/bin/sh\n: > " + shellQuoted(record) + "\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> "
        + shellQuoted(record) + "; done\n";
    if (behaviour.installerSeconds > 0)
        script += "(sleep " + std::to_string(behaviour.installerSeconds) + "; : > " + shellQuoted(done) + ") &\n";
    if (behaviour.seconds > 0)
        script += "sleep " + std::to_string(behaviour.seconds) + "\n";
    if (!behaviour.message.empty())
        script += "echo " + shellQuoted(behaviour.message) + " >&2\n";
    script += "exit " + std::to_string(behaviour.exitCode) + "\n";
    writeFile(program, script);
    ::chmod(program.c_str(), 0755);
}

std::vector<std::string> StandInSystemdRun::arguments() const
{
    std::vector<std::string> args;
    std::istringstream in(readFileOrEmpty(record));
    for (std::string line; std::getline(in, line);)
        args.push_back(line);
    return args;
}

bool StandInSystemdRun::installerDone() const
{
    return fileExists(done);
}

} // namespace kit
