// The update routes of the web port over the real router, against the kit's HTTPS update
// server, with the real systemd-run hand-over running a stand-in systemd-run.
#include "kit/HttpTestClient.h"
#include "kit/UpdateServer.h"
#include "kit/WebTestServer.h"
#include "remote/SystemdRunLauncher.h"

#include <Poco/String.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace std::chrono_literals;
using kit::HttpTestReply;

namespace {

class UpdateRoutesIT : public ::testing::Test {
protected:
    // The second host flag says whether systemd started the logger: with {true, false} the
    // launcher refuses and names the verified package instead. The default lets the hand-over go
    // ahead.
    void start(SystemdRunLauncher::Host host = {true, true},
               const kit::StandInSystemdRun::Behaviour& behaviour = kit::StandInSystemdRun::Behaviour())
    {
        standIn = std::make_unique<kit::StandInSystemdRun>(tmp.path(), behaviour);
        SystemdRunLauncher::Options options;
        options.systemdRun = standIn->path();
        // The launcher travels inside the config, so its systemd-run path and host flags have to
        // be settled before the server starts.
        config = update.config(tmp / "updates", std::make_shared<SystemdRunLauncher>(options, host));
        WebTestServer::Options web;
        web.withEngine = false;
        web.updateConfig = &config;
        server = std::make_unique<WebTestServer>(web);
        client = std::make_unique<HttpTestClient>(server->port());
    }

    // The version changes the manifest text, while the package path stays the same.
    // offer("35.1103") therefore offers the running version, which counts as no update, and
    // 35.1104 is one step newer.
    void offer(const std::string& version = "35.1104")
    {
        update.offer(version, "/pkg/logger_35.1104_amd64.deb", package);
    }

    // The default body is an object without members: it names no URL or hash, so the run takes
    // whatever the manifest offers.
    HttpReply run(const std::string& body = "{}") const { return client->post("/api/update/run", body); }

    std::string packageUrl() const { return update.url("/pkg/logger_35.1104_amd64.deb"); }
    // Computed from the bytes being served, so the expected hash follows the package if its
    // content is changed.
    std::string packageSha() const { return kit::sha256Hex(*package); }

    kit::TempDir tmp;
    kit::UpdateServer update;
    // 200018 bytes, far more than the 1000 after which the stalled download below stops, so that
    // stop falls in the middle of the package. It is shared because stream replies are built from
    // the same pointer.
    const std::shared_ptr<const std::string> package =
        std::make_shared<const std::string>(std::string(200000, 'P') + "end of the package");
    std::unique_ptr<kit::StandInSystemdRun> standIn;
    UpdateConfig config;
    std::unique_ptr<WebTestServer> server;
    std::unique_ptr<HttpTestClient> client;
};

TEST_F(UpdateRoutesIT, CheckAnswersTheManifestWithAnyMethodAndReportsFailuresIn200)
{
    start();
    offer();
    // The body is compared as text, so the order of the members matters, not just their values.
    const std::string expected = "{\"available\":true,\"current\":\"35.1103\",\"error\":\"\",\"latest\":\"35.1104\","
                                 "\"sha256\":\"" + packageSha() + "\",\"url\":\"" + packageUrl() + "\"}";
    for (const HttpReply& reply : {client->get("/api/update/check"), client->post("/api/update/check", "{}")}) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.body, expected);
    }
    // Replaces the manifest route with a 404. The check still answers 200 and carries the failure
    // in the error member, with the running version kept and the offered fields empty.
    update.http().route(kit::UpdateServer::manifestPath(), HttpTestReply::answer(404));
    const HttpReply failed = client->get("/api/update/check");
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body, "{\"available\":false,\"current\":\"35.1103\",\"error\":\"HTTP 404\",\"latest\":\"\","
                           "\"sha256\":\"\",\"url\":\"\"}");
    EXPECT_TRUE(standIn->arguments().empty());
}

TEST_F(UpdateRoutesIT, RunInstallsOnlyTheManifestsOwnUpdateAskedForWithAJsonObject)
{
    start();
    const std::string manifestPath = kit::UpdateServer::manifestPath();
    // Rows run in order against one server. Each arrange sets the manifest its own request needs,
    // so a row does not depend on what the one before left behind, such as the 404 route.
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::function<HttpReply()> request;
        int status;
        std::string body;
    } cases[] = {
        {"GET", [&] { offer(); }, [&] { return client->get("/api/update/run"); }, 405,
         "{\"ok\":false,\"error\":\"POST required\"}"},
        {"a form post, as a page of another site could send without asking",
         [&] { offer(); }, [&] { return client->post("/api/update/run", "url=x", "text/plain"); }, 400,
         "{\"error\":\"Invalid JSON body\",\"ok\":false}"},
        {"no body", [&] { offer(); }, [&] { return client->send({"POST", "/api/update/run", {}, ""}); }, 400,
         "{\"error\":\"Invalid JSON body\",\"ok\":false}"},
        {"a JSON array", [&] { offer(); }, [&] { return run("[]"); }, 400, "{\"error\":\"Invalid JSON body\",\"ok\":false}"},
        {"another URL", [&] { offer(); },
         [&] { return run("{\"url\":\"" + update.url("/pkg/other.deb") + "\"}"); }, 400,
         "{\"error\":\"that is not the update the manifest offers\",\"ok\":false}"},
        {"another SHA-256", [&] { offer(); }, [&] { return run("{\"sha256\":\"" + std::string(64, '0') + "\"}"); }, 400,
         "{\"error\":\"that is not the update the manifest offers\",\"ok\":false}"},
        {"the manifest's SHA-256 in capitals is not the manifest's text", [&] { offer(); },
         [&] { return run("{\"sha256\":\"" + Poco::toUpper(packageSha()) + "\"}"); }, 400,
         "{\"error\":\"that is not the update the manifest offers\",\"ok\":false}"},
        {"no newer version", [&] { offer("35.1103"); }, [&] { return run(); }, 400,
         "{\"error\":\"there is no newer version to install\",\"ok\":false}"},
        {"blank SHA-256 line",
         [&] { update.manifest("35.1104\n" + packageUrl() + "\n\n"); }, [&] { return run(); }, 500,
         "{\"error\":\"manifest did not provide a complete update target\",\"ok\":false}"},
        {"manifest missing", [&] { update.http().route(manifestPath, HttpTestReply::answer(404)); },
         [&] { return run(); }, 500,
         "{\"error\":\"cannot confirm the update against the manifest: HTTP 404\",\"ok\":false}"},
        {"package that is not the manifest's",
         [&] { update.manifest(kit::signedManifest("35.1104", packageUrl(), std::string(64, 'f'))); },
         [&] { return run(); }, 500,
         "{\"error\":\"SHA-256 mismatch: expected " + std::string(64, 'f') + " got " + packageSha() + "\",\"ok\":false}"},
    };
    // Eleven rows run here. The first four (GET, form post, no body, array) fail on the method or
    // body; the other seven each read the manifest once, which gives the count of 7 checked at the
    // end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const HttpReply reply = c.request();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_TRUE(standIn->arguments().empty());
    // A URL in the request is compared with the manifest's and not fetched.
    EXPECT_EQ(update.http().requestCount("/pkg/other.deb"), 0u);
    // Refused bodies are refused before the manifest is asked.
    EXPECT_EQ(update.http().requestCount(manifestPath), 7u);
}

// The manifest's hash must carry the signature of the key the build names: without it, or
// with one that does not verify, nothing is downloaded or installed, and a build that names
// no key installs nothing at all. The answer says why.
TEST_F(UpdateRoutesIT, NothingIsFetchedOrInstalledThatTheBuildsKeyHasNotSigned)
{
    start();
    const std::string sha = packageSha();
    // Version, URL and hash, one per line; the signature belongs on a fourth line, which the rows
    // add or leave out.
    const std::string unsigned3 = "35.1104\n" + packageUrl() + "\n" + sha + "\n";
    const struct {
        const char* what;
        std::string manifest;
        bool keyless;
        std::string error;
    } cases[] = {
        {"no signature", unsigned3, false, "refusing update: manifest: missing signature"},
        {"not base64", unsigned3 + "%%%\n", false, "refusing update: manifest: the signature is not base64"},
        {"the signature of another version", unsigned3 + kit::UpdateSigner::forTests().sign("35.1105", sha) + "\n",
         false, "refusing update: manifest: the signature does not verify"},
        {"the signature of another hash",
         unsigned3 + kit::UpdateSigner::forTests().sign("35.1104", std::string(64, 'a')) + "\n", false,
         "refusing update: manifest: the signature does not verify"},
        {"a build without a key", kit::signedManifest("35.1104", packageUrl(), sha), true,
         "refusing update: this build names no key to verify updates with, so it installs none"},
    };
    // Kept aside because the keyless row empties the key in config, and the signed run at the end
    // needs it again.
    const std::string key = config.publicKeyPem;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The package can be downloaded in each row, so a request count of zero shows that the run
        // stopped before asking, not that the file was missing.
        update.http().route("/pkg/logger_35.1104_amd64.deb", HttpTestReply::stream(package));
        update.manifest(c.manifest);
        // Takes effect on the next request without a restart, because the server reads this same
        // object through its pointer.
        config.publicKeyPem = c.keyless ? std::string() : key;
        const HttpReply reply = run();
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.errorText(), c.error);
    }
    EXPECT_EQ(update.http().requestCount("/pkg/logger_35.1104_amd64.deb"), 0u);
    EXPECT_TRUE(standIn->arguments().empty());
    // The same manifest signed with the build's key goes through.
    config.publicKeyPem = key;
    offer();
    EXPECT_EQ(run().status, 200);
    // Six fixed arguments and the package path.
    EXPECT_EQ(standIn->arguments().size(), 7u);
}

TEST_F(UpdateRoutesIT, VerifiedPackageGoesToSystemdRunWhichIsNotWaitedForPastItsOwnEnd)
{
    kit::StandInSystemdRun::Behaviour behaviour;
    // The installer outlasts the 3 s limit below, so an answer that waited for it would fail the
    // timing check.
    behaviour.installerSeconds = 4;
    start({true, true}, behaviour);
    offer();
    const auto begin = std::chrono::steady_clock::now();
    const HttpReply reply = run("{\"url\":\"" + packageUrl() + "\",\"sha256\":\"" + packageSha() + "\"}");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    // Checked straight after the answer, while the 4 s installer must still be running.
    EXPECT_FALSE(standIn->installerDone());
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "{\"ok\":true}");

    const std::vector<std::string> args = standIn->arguments();
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6),
              (std::vector<std::string>{"--no-block", "--collect", "--unit=vexmora-logger-update", "/usr/bin/apt-get",
                                        "install", "-y"}));
    // rfind with position 0 matches at the start only, so this tests the directory and name prefix
    // and leaves the rest of the name open.
    EXPECT_EQ(args[6].rfind(tmp / "updates/vexmora_logger_update_", 0), 0u) << args[6];
    // The file has to outlive the answer, since the installer opens it on its own time.
    EXPECT_EQ(kit::sha256Hex(kit::readFile(args[6])), packageSha());

    // Empty members name nothing.
    EXPECT_EQ(run("{\"url\":\"\",\"sha256\":\"\"}").status, 200);
}

TEST_F(UpdateRoutesIT, WithoutSystemdTheRunStopsAfterVerifyingAndNamesThePackage)
{
    start({true, false});
    offer();
    const HttpReply reply = run();
    EXPECT_EQ(reply.status, 500);
    const std::string prefix =
        "cannot start the installer here: the logger was not started by systemd; the verified package is ";
    const std::string error = reply.errorText();
    // Must stop the test on failure: substr below throws if the error is shorter than the prefix.
    ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
    const std::string path = error.substr(prefix.size());
    EXPECT_EQ(path.rfind(tmp / "updates/vexmora_logger_update_", 0), 0u) << path;
    // The downloaded package is kept when the hand-over fails, so the path in the message can be
    // used to install it by hand.
    EXPECT_EQ(kit::sha256Hex(kit::readFile(path)), packageSha());
    EXPECT_TRUE(standIn->arguments().empty());
}

TEST_F(UpdateRoutesIT, SecondRunWhileOneIsGoingIsRefused)
{
    start();
    offer();
    HttpTestReply slow = HttpTestReply::stream(package);
    // With the full length announced, a body that ends early is recognised as truncated.
    slow.contentLength = true;
    slow.stallAfter = 1000;
    update.http().route("/pkg/logger_35.1104_amd64.deb", slow);
    // The first run needs its own thread because its request blocks while the download is stalled.
    auto first = std::async(std::launch::async, [&] { return run(); });
    // Once the package is requested, the first run is past the manifest and surely under way, so
    // the second request cannot overtake it.
    ASSERT_TRUE(update.http().waitForRequests("/pkg/logger_35.1104_amd64.deb", 1, 10s));

    const HttpReply second = run();
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, "{\"error\":\"an update is already running\",\"ok\":false}");

    // Waits until the server is really holding the reply; a release before that point would have
    // nothing to let go.
    ASSERT_TRUE(update.http().waitForStalls(1, 20s));
    update.http().releaseStalls(); // the first run's download ends short
    EXPECT_EQ(first.get().errorText(), "download failed: download truncated");
    // Puts the complete package back in place of the stalling route. The run that follows shows
    // that a failed run gives up its claim, and the seven arguments come from this run.
    offer();
    EXPECT_EQ(run().status, 200);
    EXPECT_EQ(standIn->arguments().size(), 7u);
}

} // namespace
