// The update client against the kit's HTTPS update server: the manifest as the check reads
// it, the server checks of TLS, and the download of a package into the updates folder with
// its limits and its digest.
#include "kit/TestCa.h"
#include "kit/UpdateServer.h"
#include "remote/InstallerLauncher.h"
#include "remote/UpdateClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using kit::HttpTestReply;
using namespace UpdateClient;

namespace {

// Gives a reproducible body: std::mt19937 yields the same sequence for the same seed, so equal n
// and seed mean equal bytes and an equal digest. Callers that need packages with different digests
// pass different seeds. The shared pointer lets one buffer serve both as the server's reply and as
// the source of the expected SHA-256.
std::shared_ptr<const std::string> packageBytes(size_t n, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes)
        c = static_cast<char>(rng());
    return std::make_shared<const std::string>(std::move(bytes));
}

// Takes what it is handed, as the package manager would: the path, and the file's content
// at that moment.
class RecordingLauncher : public InstallerLauncher {
public:
    // Reads the file during the call, because a later installUpdate deletes the package and the
    // path alone would then prove nothing. The paths and contents vectors grow together, so the
    // same index in both belongs to one launch.
    std::string launch(const std::string& path) override
    {
        paths.push_back(path);
        contents.push_back(kit::readFileOrEmpty(path));
        return answer;
    }
    std::vector<std::string> paths;
    std::vector<std::string> contents;
    // Stays empty in these tests; installUpdate then returns an empty string too, which the tests
    // take as success.
    std::string answer;
};

// googletest builds this fixture anew for every test, so recorded launches, server requests and
// the temporary folder do not carry over from one test to the next. Rows of a table within one
// test do share them.
class UpdateClientIT : public ::testing::Test {
protected:
    // Returns a fresh value on each call, so a test can change limits, ports or folders in its
    // copy without touching later calls. The launcher is the exception: it is the fixture's own
    // shared object, which is how the tests see what was handed over.
    UpdateConfig config() const { return server.config(tmp / "updates", launcher); }

    // The packages in the updates folder.
    std::vector<std::string> packagesLeft() const
    {
        // Names from tmp.list() are relative to the temporary folder. The prefix test with rfind
        // at position 0 leaves out other files in the folder, such as notes.txt, but counts a
        // partly written package if it already has its final prefix.
        std::vector<std::string> left;
        for (const std::string& name : tmp.list())
            if (name.rfind("updates/vexmora_logger_update_", 0) == 0)
                left.push_back(name);
        return left;
    }

    // Members are destroyed in reverse order, so the server is gone before the folder is.
    kit::TempDir tmp;
    kit::UpdateServer server;
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
};

TEST_F(UpdateClientIT, ManifestLinesAsTheCheckReadsThem)
{
    const std::string url = server.url("/pkg/logger.deb");
    // Has the length of a SHA-256 in hex but belongs to no package; the check copies the digest
    // without downloading anything, so that is enough here.
    const std::string sha(64, 'c');
    const struct {
        const char* what;
        std::string text;
        const char* error;
        const char* latest;
        const char* sha256;
        bool available;
    } cases[] = {
        {"LF", "35.1104\n" + url + "\n" + sha + "\n", "", "35.1104", sha.c_str(), true},
        {"CR LF and blanks", " 35.1104\r\n\t" + url + " \r\n" + sha + "\r\n", "", "35.1104", sha.c_str(), true},
        {"no final line feed, further lines", "36.0\n" + url + "\n" + sha + "\nnotes\n", "", "36.0", sha.c_str(), true},
        {"the current version", "35.1103\n" + url + "\n" + sha + "\n", "", "35.1103", sha.c_str(), false},
        {"an older layout of the number", "35.12\n" + url + "\n" + sha + "\n", "", "35.12", sha.c_str(), false},
        {"blank SHA-256 passes the check", "35.1104\n" + url + "\n\n", "", "35.1104", "", true},
        {"two lines", "35.1104\n" + url + "\n", "manifest: missing sha256", "", "", false},
        {"one line", "35.1104\n", "manifest: missing url", "", "", false},
        {"empty", "", "manifest: missing version", "", "", false},
        {"blank URL", "35.1104\n \r\n" + sha + "\n", "manifest: empty fields", "", "", false},
        {"blank version", "\n" + url + "\n" + sha + "\n", "manifest: empty fields", "", "", false},
    };
    // The build's number 35.1103 reads as 351103. So 35.1104 is newer, while 35.12 is padded to
    // 350012 and is not, although 12 might look like a later release.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.manifest(c.text);
        const UpdateInfo info = checkForUpdate(config());
        EXPECT_EQ(info.error, c.error);
        EXPECT_EQ(info.current, "35.1103");
        EXPECT_EQ(info.latest, c.latest);
        // A manifest that fails gives no partial result: in the row "two lines" the URL was there
        // to read, yet url must come back empty along with latest and sha256.
        EXPECT_EQ(info.url, *c.error ? "" : url);
        EXPECT_EQ(info.sha256, c.sha256);
        EXPECT_EQ(info.available, c.available);
    }
    const auto requests = server.http().requests();
    // Stops the test here if nothing was requested, since back() on an empty vector is undefined.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().header("User-Agent"), "Vexmora-Logger/1.0");
    EXPECT_EQ(requests.back().header("Host"), "localhost:" + std::to_string(server.http().port()));
}

// An update server on one of the logger's own ports of this machine is the logger itself:
// neither the manifest nor a package is asked of it.
TEST_F(UpdateClientIT, NoTransferGoesToAnOwnPort)
{
    const std::string url = server.url("/pkg/logger.deb");
    server.manifest("35.1104\n" + url + "\n" + std::string(64, 'c') + "\n");
    UpdateConfig own = config();
    // The manifest set above is valid and offers a newer version, so without the port check the
    // update would be found. An error here can thus come from the port alone.
    own.ownPorts = {server.http().port()};
    const UpdateInfo info = checkForUpdate(own);
    EXPECT_NE(info.error.find("one of this logger's own ports"), std::string::npos) << info.error;
    // The URL is https, its host is the update server's and the digest is present, so the refusals
    // for those do not hide the one for the port.
    const std::string failure = installUpdate(url, std::string(64, 'c'), own);
    EXPECT_NE(failure.find("one of this logger's own ports"), std::string::npos) << failure;
    EXPECT_TRUE(server.http().requests().empty());
    EXPECT_TRUE(launcher->paths.empty());
}

TEST_F(UpdateClientIT, ManifestOfExactlyTheLimitIsReadAndOneByteMoreIsNot)
{
    const std::string head = "35.1104\n" + server.url("/pkg/logger.deb") + "\n" + std::string(64, 'd') + "\n";
    const size_t limit = 1048576;
    // Ties the test's number to the configured default: if the default changes, the test stops
    // here instead of probing sizes that are no longer at the edge.
    ASSERT_EQ(config().manifest.maxBytes, limit);
    // With a declared length the client can refuse from the header. Without one it learns the size
    // by reading, so the limit has to hold on the bytes received as well.
    for (const bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "with Content-Length" : "until the connection closes");
        for (const size_t size : {limit, limit + 1}) {
            // The head ends in a line feed, so the padding forms a fourth line, which the check
            // ignores. The body is exactly size bytes long: 1048576 must pass and 1048577 must
            // fail.
            HttpTestReply reply = HttpTestReply::stream(std::make_shared<const std::string>(head + std::string(size - head.size(), '#')));
            reply.contentLength = declared;
            server.http().route(kit::UpdateServer::manifestPath(), reply);
            const UpdateInfo info = checkForUpdate(config());
            EXPECT_EQ(info.error, size == limit ? "" : "response exceeds manifest limit") << size;
            EXPECT_EQ(info.latest, size == limit ? "35.1104" : "") << size;
        }
    }
}

TEST_F(UpdateClientIT, AnswersOtherThan2xxFailTheCheckAndRedirectsAreNotFollowed)
{
    server.manifest("");
    // The redirect target is a valid manifest with version 36.0. A client that followed the
    // redirect would report an available update and no error, so the rows cannot pass by accident.
    server.http().route("/moved.txt", HttpTestReply::stream(std::make_shared<const std::string>(
                                          "36.0\n" + server.url("/x.deb") + "\n" + std::string(64, 'e') + "\n")));
    const std::pair<HttpTestReply, const char*> cases[] = {
        {HttpTestReply::redirect(301, server.url("/moved.txt")), "HTTP 301"},
        {HttpTestReply::redirect(302, "/moved.txt"), "HTTP 302"},
        {HttpTestReply::answer(404), "HTTP 404"},
        {HttpTestReply::answer(503), "HTTP 503"},
    };
    for (const auto& [reply, error] : cases) {
        SCOPED_TRACE(error);
        server.http().route(kit::UpdateServer::manifestPath(), reply);
        const UpdateInfo info = checkForUpdate(config());
        EXPECT_EQ(info.error, error);
        EXPECT_FALSE(info.available);
    }
    // Covers both forms of redirect above, the absolute URL and the bare path.
    EXPECT_EQ(server.http().requestCount("/moved.txt"), 0u);
}

TEST_F(UpdateClientIT, ServerMustProveItsNameWithACertificateOfATrustedAuthority)
{
    kit::TestCa rogue("Rogue CA");
    // Each certificate is wrong in just one way. The first names localhost but comes from an
    // authority the process does not trust; the second comes from the trusted authority but names
    // another host. Dropping either the chain check or the name check would let one row through.
    const struct {
        const char* what;
        kit::TestCa::ServerCert cert;
        const char* errorPart;
    } cases[] = {
        {"unknown authority", rogue.issue({"localhost"}), "certificate verify failed"},
        {"another host's certificate", kit::TestCa::trustForProcess().issue({"otherhost"}),
         "Unacceptable certificate from localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kit::HttpTestServer impostor(kit::HttpTestServer::Tls{c.cert.certFile, c.cert.keyFile});
        // The impostor would answer 200, so a client that accepted the certificate would fail for
        // another reason and leave a request to be counted below.
        impostor.route(kit::UpdateServer::manifestPath(), HttpTestReply::answer(200));
        UpdateConfig settings = config();
        // Connects by name, not by address, because the name is what the certificate is compared
        // with.
        settings.updateHost = "localhost:" + std::to_string(impostor.port());
        const UpdateInfo info = checkForUpdate(settings);
        EXPECT_EQ(info.error.rfind("TLS with localhost failed: ", 0), 0u) << info.error;
        EXPECT_NE(info.error.find(c.errorPart), std::string::npos) << info.error;
        // The handshake has to fail before the request is sent, so the impostor does not even
        // learn what was asked for.
        EXPECT_EQ(impostor.requestCount(kit::UpdateServer::manifestPath()), 0u);
    }
}

TEST_F(UpdateClientIT, VerifiedPackageIsHandedOverFromAPrivateFolder)
{
    const auto package = packageBytes(300000);
    // Matches the pattern of a package name, so the run must delete it; notes.txt beside it does
    // not match and must survive.
    kit::writeFile(tmp / "updates/vexmora_logger_update_0123456789abcdef.deb", "an earlier run's package");
    kit::writeFile(tmp / "updates/notes.txt", "not ours to delete");
    ::chmod((tmp / "updates").c_str(), 0755);
    server.offer("35.1104", "/pkg/logger.deb", package);
    const std::string sha = kit::sha256Hex(*package);
    std::string upper = sha;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // A digest in capitals is the same digest; the host is compared in lower case.
    EXPECT_EQ(installUpdate(server.url("/pkg/logger.deb", "LocalHost"), upper, config()), "");

    ASSERT_EQ(launcher->paths.size(), 1u);
    const std::string path = launcher->paths[0];
    EXPECT_EQ(kit::sha256Hex(launcher->contents[0]), sha);
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(path, tmp / "updates/" + name);
    // The 16 is the length of the part that differs from run to run, the 4 that of ".deb".
    EXPECT_EQ(name.size(), std::string("vexmora_logger_update_").size() + 16 + 4) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".deb");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type from st_mode and keeps all permission bits, so the comparison
    // is exact.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((tmp / "updates").c_str(), &st), 0);
    // The folder was set to 0755 above, so this shows that an existing folder is tightened, not
    // just that a new one is created private.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(packagesLeft(), std::vector<std::string>{"updates/" + name});
    EXPECT_EQ(kit::readFile(tmp / "updates/notes.txt"), "not ours to delete");

    // Another run starts by deleting this one's package, and gets a name of its own.
    EXPECT_EQ(installUpdate(server.url("/pkg/logger.deb"), sha, config()), "");
    ASSERT_EQ(launcher->paths.size(), 2u);
    EXPECT_NE(launcher->paths[1], path);
    EXPECT_FALSE(kit::fileExists(path));
}

TEST_F(UpdateClientIT, BrokenOrForeignDownloadsLeaveNoFile)
{
    // 196608 bytes; the two packages differ by one byte in length and by seed, so their digests
    // differ as well.
    const size_t limit = 65536 * 3;
    const auto atLimit = packageBytes(limit, 2);
    const auto overLimit = packageBytes(limit + 1, 3);
    auto declared = [](std::shared_ptr<const std::string> body) {
        HttpTestReply r = HttpTestReply::stream(std::move(body));
        r.contentLength = true;
        return r;
    };
    auto chunked = [](std::shared_ptr<const std::string> body) {
        HttpTestReply r = HttpTestReply::stream(std::move(body));
        r.chunked = true;
        return r;
    };
    HttpTestReply announcedTooLong = declared(overLimit);
    announcedTooLong.stallAfter = 0; // the body never comes: the length alone must decide
    // Declares 196608 bytes but closes after 100000, so the client must compare what it received
    // with what was announced.
    HttpTestReply truncated = declared(atLimit);
    truncated.closeAfter = 100000;
    HttpTestReply stalled = declared(atLimit);
    stalled.stallAfter = 100000;
    const struct {
        const char* what;
        HttpTestReply reply;
        std::string sha256;
        std::string error; // empty: handed over
    } cases[] = {
        {"exactly the limit, declared", declared(atLimit), kit::sha256Hex(*atLimit), ""},
        {"exactly the limit, chunked", chunked(atLimit), kit::sha256Hex(*atLimit), ""},
        {"declared over the limit", announcedTooLong, kit::sha256Hex(*overLimit), "download failed: download exceeds limit"},
        {"chunked past the limit", chunked(overLimit), kit::sha256Hex(*overLimit), "download failed: download exceeds limit"},
        {"past the limit until the connection closes", HttpTestReply::stream(overLimit), kit::sha256Hex(*overLimit),
         "download failed: download exceeds limit"},
        {"shorter than declared", truncated, kit::sha256Hex(*atLimit), "download failed: download truncated"},
        {"stalls within the body", stalled, kit::sha256Hex(*atLimit), "download failed: read failed: Timeout"},
        {"another package's digest", declared(atLimit), kit::sha256Hex(*overLimit),
         "SHA-256 mismatch: expected " + kit::sha256Hex(*overLimit) + " got " + kit::sha256Hex(*atLimit)},
        {"missing", HttpTestReply::answer(404), kit::sha256Hex(*atLimit), "download failed: HTTP 404"},
    };
    UpdateConfig settings = config();
    settings.installer.maxBytes = limit;
    // Short enough for the stalled row to end within the 5 s allowed for a row below.
    settings.installer.timeout = 1500ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.http().route("/pkg/logger.deb", c.reply);
        // The launcher is shared by all rows; without this a launch from an earlier row would be
        // counted again.
        launcher->paths.clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(installUpdate(server.url("/pkg/logger.deb"), c.sha256, settings), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(launcher->paths.size(), c.error.empty() ? 1u : 0u);
        // After a success the package stays, as the launcher was given its path. In the failing
        // rows zero means that both the new partial file and any package left by the row before
        // are gone.
        EXPECT_EQ(packagesLeft().size(), c.error.empty() ? 1u : 0u);
        server.http().releaseStalls();
    }
}

TEST_F(UpdateClientIT, DownloadNeverWritesThroughAFileOrLinkThatIsThere)
{
    server.http().route("/pkg/logger.deb", HttpTestReply::stream(packageBytes(1000)));
    const std::string target = tmp.write("elsewhere/precious", "keep me");
    const std::string existing = tmp.write("updates/existing.deb", "already here");
    const std::string link = tmp / "updates/link.deb";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    for (const std::string& path : {existing, link}) {
        SCOPED_TRACE(path);
        // Calls the download step directly, because installUpdate picks a fresh name itself and
        // could not be aimed at a path that is taken.
        const DownloadResult result = downloadToFile(server.url("/pkg/logger.deb"), path, config().installer, OwnPortGuard(nullptr));
        EXPECT_FALSE(result.ok);
        // The file and the link must fail in the same way: creation is refused because the name
        // exists, without following the link to its target.
        EXPECT_EQ(result.error, "cannot create " + path + " (17)");
    }
    EXPECT_EQ(kit::readFile(existing), "already here");
    EXPECT_EQ(kit::readFile(target), "keep me");

    // An updates folder that is a link is not used at all.
    kit::TempDir other;
    UpdateConfig settings = config();
    settings.updatesFolder = other / "updates";
    // The link leads to a real folder of the same user, so it is refused for being a link, not for
    // a missing or foreign target.
    ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), settings.updatesFolder.c_str()), 0);
    EXPECT_EQ(installUpdate(server.url("/pkg/logger.deb"), std::string(64, 'a'), settings),
              "cannot prepare " + settings.updatesFolder + ": not a folder of this user");
    EXPECT_EQ(kit::readFile(target), "keep me");
    // The direct downloads count although they failed, so their requests go out before the file is
    // created. installUpdate adds none: it checks the folder before it connects.
    EXPECT_EQ(server.http().requestCount("/pkg/logger.deb"), 2u); // the two direct downloads only
}

} // namespace
