/*
 * Plays the update maker's side for the tests: an HTTPS server, the signing key behind its
 * manifests and a shell script in place of systemd-run. offer hashes a package, routes it and
 * publishes a signed manifest; config then returns client settings that point at this server and
 * carry the matching public key. Both take the key from UpdateSigner::forTests, so signature and
 * verification agree. StandInSystemdRun works through files in its folder, which the script writes
 * and the accessors read back.
 */
#include "kit/UpdateServer.h"

#include "kit/TestCa.h"
#include "remote/UpdateClient.h"

#include <Poco/Base64Encoder.h>
#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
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
    // The text it's becomes 'it'\''s': the quoting is closed, an escaped quote added, and the
    // quoting reopened.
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

UpdateSigner::UpdateSigner()
{
    EVP_PKEY* made = nullptr;
    const std::string file = VEXMORA_UPDATE_TEST_KEY_FILE;
    // A key file that is named but cannot be read ends in the exception below, not in a fresh key,
    // which the built program would not trust.
    if (!file.empty()) {
        if (FILE* in = std::fopen(file.c_str(), "r")) {
            made = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
            std::fclose(in);
        }
    } else {
        made = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    }
    if (!made)
        throw std::runtime_error("no update signing key for the tests (" + file + ")");
    key.reset(made, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(out, made);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    // data points into the BIO's own buffer, so it is copied before BIO_free.
    publicPem.assign(data, static_cast<std::size_t>(size));
    BIO_free(out);
}

const UpdateSigner& UpdateSigner::forTests()
{
    // If the constructor throws, the static stays unbuilt and the next call tries again.
    static const UpdateSigner signer;
    return signer;
}

bool UpdateSigner::programTrustsIt()
{
    return UpdateConfig::builtIn().publicKeyPem == forTests().publicKeyPem();
}

std::string UpdateSigner::sign(const std::string& version, const std::string& sha256) const
{
    const std::string message = UpdateClient::signedManifestText(version, sha256);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::string signature(EVP_PKEY_get_size(static_cast<EVP_PKEY*>(key.get())), '\0');
    std::size_t length = signature.size();
    // Ed25519 does its own hashing, so no digest is named and the message is signed in one call.
    const bool ok = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key.get())) == 1
        && EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                          reinterpret_cast<const unsigned char*>(message.data()), message.size())
            == 1;
    EVP_MD_CTX_free(context);
    if (!ok)
        throw std::runtime_error("signing the test manifest failed");
    // The buffer was sized for the longest possible signature; length now holds the real one.
    signature.resize(length);
    std::ostringstream text;
    Poco::Base64Encoder encoder(text);
    // No line breaks: an Ed25519 signature of 64 bytes makes 88 characters, and a break among them
    // would split the manifest's fourth line.
    encoder.rdbuf()->setLineLength(0);
    encoder << signature;
    // Closing writes out the last incomplete group and its padding, so it must come before text is
    // read.
    encoder.close();
    return text.str();
}

std::string signedManifest(const std::string& version, const std::string& url, const std::string& sha256)
{
    return version + "\n" + url + "\n" + sha256 + "\n" + UpdateSigner::forTests().sign(version, sha256) + "\n";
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
    // Taken before the package is moved away in the next line.
    const std::string digest = sha256Hex(*package);
    server.route(path, withLength(std::move(package), "application/vnd.debian.binary-package"));
    // Published last, so a client that sees the new manifest finds the package already routed.
    manifest(signedManifest(version, url(path), digest));
}

UpdateConfig UpdateServer::config(const std::string& updatesFolder, std::shared_ptr<InstallerLauncher> launcher) const
{
    UpdateConfig c = UpdateConfig::builtIn();
    c.updateHost = "localhost:" + std::to_string(server.port());
    c.allowedUpdateHosts = {"localhost", "updates.localhost"};
    c.updatesFolder = updatesFolder;
    c.launcher = std::move(launcher);
    c.publicKeyPem = UpdateSigner::forTests().publicKeyPem();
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
    // The record is emptied at the start of a run, so it holds the latest run's arguments. printf
    // writes an argument such as -n literally, where echo might take it as an option.
    std::string script = "#!/bin/sh\n: > " + shellQuoted(record) + "\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> "
        + shellQuoted(record) + "; done\n";
    // The subshell goes into the background before the script sleeps or exits. It inherits the
    // script's output, so a reader of that through a pipe sees no end of file until it finishes.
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
    // An empty argument comes back as an empty string; one containing a line break comes back as
    // two entries.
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
