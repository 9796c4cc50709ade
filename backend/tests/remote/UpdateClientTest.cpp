// The update client's pure parts: version numbers, the installer's host, and the refusals
// that come before anything is downloaded.
#include "kit/TempDir.h"
#include "remote/InstallerLauncher.h"
#include "remote/UpdateClient.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace UpdateClient;

TEST(UpdateClientTest, VersionNumbersAndWhetherTheyAreNewerThanTheBuild)
{
    struct Case {
        const char* text;
        std::int64_t number;
        bool newer; // than the current 35.1103
    };
    const Case cases[] = {
        {"35.1103", 351103, false},
        {"35.1104", 351104, true},
        {"35.2000", 352000, true},
        {"36.0", 360000, true},
        {"35.12", 350012, false}, // padded to 0012: minor 0, patch 12
        {"36", 0, false},         // no point
        {"", 0, false},
        {"+36.1", 360001, true},
        {"  36.0101", 360101, true},
        {"-1.0000", -10000, false},
        {"x.1104", 0, false},     // no digit before the point
        {"35.110399", 351103, false}, // digits past the fourth are ignored
        {"99999999999999999.0", 0, false},    // too large to read
    };
    const std::int64_t current = parseVersionNumber("35.1103");
    EXPECT_EQ(current, 351103);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseVersionNumber(c.text), c.number);
        EXPECT_EQ(current < parseVersionNumber(c.text), c.newer);
    }
}

TEST(UpdateClientTest, InstallerHostIsReadOnlyFromPlainHttpsAuthorities)
{
    const std::pair<const char*, const char*> cases[] = {
        {"https://updates.example/x.deb", "updates.example"},
        {"https://UPDATES.Example:8443/x.deb", "updates.example"},
        {"https://updates.example", "updates.example"},
        {"https://updates.example?x=1", "updates.example"},
        {"https://updates.example#@evil.example", "updates.example"},
        {"http://updates.example/x.deb", ""},
        {"HTTPS://updates.example/x.deb", ""}, // the scheme as written
        {"https://user@updates.example/x.deb", ""},
        {"https://updates.example@evil.example/x.deb", ""},
        {"https:///x.deb", ""},
        {"https://", ""},
        {"ftp://updates.example/", ""},
    };
    for (const auto& [url, host] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(httpsHostOf(url), host);
    }
}

TEST(UpdateClientTest, TrimRemovesEveryAsciiBlankAtBothEndsOnly)
{
    std::string text = " \t\v\f\r\n35.1104 x\r\n\v";
    trimWhitespace(text);
    EXPECT_EQ(text, "35.1104 x");
    text = " \r\n ";
    trimWhitespace(text);
    EXPECT_EQ(text, "");
}

class NeverLaunched : public InstallerLauncher {
public:
    std::string launch(const std::string& path) override
    {
        ADD_FAILURE() << "launched " << path;
        return {};
    }
};

// Refused before any folder is made or any connection opened: the updates folder stays
// absent, and no server is needed.
TEST(UpdateClientTest, InstallRefusesMissingChecksumsOtherSchemesAndForeignHosts)
{
    kit::TempDir tmp;
    UpdateConfig config = UpdateConfig::builtIn();
    config.allowedUpdateHosts = {"updates.example", "example"};
    config.updatesFolder = tmp / "updates";
    config.launcher = std::make_shared<NeverLaunched>();
    const std::string sha(64, 'a');
    const struct {
        const char* url;
        std::string sha256;
        const char* error;
    } cases[] = {
        {"https://updates.example/x.deb", "", "refusing update: SHA-256 checksum is required"},
        {"http://updates.example/x.deb", sha, "refusing update: only https:// URLs are accepted"},
        {"https://ops@updates.example/x.deb", sha, "refusing update: only https:// URLs are accepted"},
        {"https://cdn.updates.example/x.deb", sha, "refusing update: host not allowed: cdn.updates.example"},
        {"https://updates.example.evil/x.deb", sha, "refusing update: host not allowed: updates.example.evil"},
        {"https://evil.example#@updates.example/x.deb", sha, "refusing update: host not allowed: evil.example"},
        {"https://updates.example\\@evil.example/x.deb", sha, "refusing update: only https:// URLs are accepted"},
        // The allowed host by the first reading, but no address the connection could read.
        {"https://updates.example:443:1/x.deb", sha, "refusing update: only https:// URLs are accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(installUpdate(c.url, c.sha256, config), c.error);
    }
    EXPECT_FALSE(kit::fileExists(config.updatesFolder));
}

} // namespace

// Without an update host (the build's default) the check fetches nothing and says why; the
// test setting may point a build at a server on this machine, and at no other.
TEST(UpdateClientTest, NoUpdateHostChecksNothingAndTheTestSettingTakesOnlyLocalhost)
{
    UpdateConfig none = UpdateConfig::builtIn();
    none.updateHost.clear();
    const UpdateClient::UpdateInfo info = UpdateClient::checkForUpdate(none);
    EXPECT_EQ(info.error, "no update server is set for this build");
    EXPECT_FALSE(info.available);

    const char* before = std::getenv("VEXMORA_TEST_UPDATE_HOST");
    const std::string kept = before ? before : "";
    const struct {
        const char* value;
        bool taken;
    } cases[] = {{"localhost:8443", true}, {"updates.evil.example:443", false}, {"localhost.evil.example:443", false}};
    for (const auto& c : cases) {
        ::setenv("VEXMORA_TEST_UPDATE_HOST", c.value, 1);
        const UpdateConfig config = UpdateConfig::builtIn();
        EXPECT_EQ(config.updateHost == c.value, c.taken) << c.value;
        if (c.taken) {
            EXPECT_EQ(config.allowedUpdateHosts, std::vector<std::string>{"localhost"}) << c.value;
        }
    }
    if (before)
        ::setenv("VEXMORA_TEST_UPDATE_HOST", kept.c_str(), 1);
    else
        ::unsetenv("VEXMORA_TEST_UPDATE_HOST");
}
