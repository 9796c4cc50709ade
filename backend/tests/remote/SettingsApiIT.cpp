// The settings routes through the real web port: secrets masked on the way out and kept on
// the way back, patches saved and applied to the running channels, and the errors.
#include "core/SettingsStore.h"
#include "engine/AudioEngine.h"
#include "kit/FakeAudio.h"
#include "kit/HttpTestClient.h"
#include "kit/LogCapture.h"
#include "kit/TempDir.h"
#include "kit/WebTestServer.h"
#include "streams/StreamAddress.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using Poco::JSON::Object;

namespace {

const char* kMask = "********";

std::string stored(SettingsStore& store, std::initializer_list<const char*> path)
{
    Object::Ptr obj = store.snapshot();
    std::vector<const char*> keys(path);
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
        if (!obj || !obj->isObject(keys[i]))
            return "<absent>";
        obj = obj->getObject(keys[i]);
    }
    if (!obj || !obj->has(keys.back()))
        return "<absent>";
    return obj->get(keys.back()).convert<std::string>();
}

class SettingsApiIT : public ::testing::Test {
protected:
    void start(const std::string& settingsJson)
    {
        WebTestServer::Options options;
        options.settingsJson = settingsJson;
        options.withEngine = false;
        server = std::make_unique<WebTestServer>(options);
        client = std::make_unique<HttpTestClient>(server->port());
    }

    Object::Ptr getSettings()
    {
        const HttpReply reply = client->get("/api/settings");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        return reply.json();
    }

    std::unique_ptr<WebTestServer> server;
    std::unique_ptr<HttpTestClient> client;
    kit::LogCapture log{{"Api"}};
};

const char* kSecrets = R"({"controlApiToken":"tok-1","udpPort":70000,"alarms":{"webhookUrl":"https://hooks.example/a",
    "webhookHeaders":"Authorization: Bearer hdr-1\nX-Plain: v\nNoColon","smtp":{"host":"relay.example","port":25,
    "user":"u","password":"pw-1"}}})";

TEST_F(SettingsApiIT, GetMasksEverySecretAndLeavesTheStoreAlone)
{
    start(kSecrets);
    const Object::Ptr got = getSettings();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->getValue<std::string>("controlApiToken"), kMask);
    const Object::Ptr alarms = got->getObject("alarms");
    EXPECT_EQ(alarms->getObject("smtp")->getValue<std::string>("password"), kMask);
    EXPECT_EQ(alarms->getObject("smtp")->getValue<std::string>("user"), "u");
    EXPECT_EQ(alarms->getValue<std::string>("webhookHeaders"), "Authorization: ********\nX-Plain: ********\nNoColon");
    EXPECT_EQ(alarms->getValue<std::string>("webhookUrl"), "https://hooks.example/a");
    // Remote-control members: stored values as stored, the rest from the getters.
    EXPECT_EQ(got->getValue<int>("udpPort"), 70000);
    EXPECT_EQ(got->getValue<int>("wsPort"), 9264);
    EXPECT_TRUE(got->getValue<bool>("udpEnabled"));
    EXPECT_TRUE(got->getValue<bool>("wsEnabled"));
    EXPECT_EQ(got->getValue<std::string>("archiveDir"), SettingsStore::defaultArchiveDir());

    // The mask went to the answer only, not into the store or its file.
    SettingsStore& store = *server->settings();
    EXPECT_EQ(stored(store, {"alarms", "smtp", "password"}), "pw-1");
    EXPECT_EQ(store.controlApiToken(), "tok-1");
    EXPECT_EQ(stored(store, {"alarms", "webhookHeaders"}), "Authorization: Bearer hdr-1\nX-Plain: v\nNoColon");
}

// The web UI takes the mask and the secret members from this route: every member it names
// comes masked by GET with exactly that text, and nothing else does.
TEST_F(SettingsApiIT, TheSecretsRouteNamesTheMaskAndEveryMaskedMember)
{
    start(kSecrets);
    const HttpReply reply = client->get("/api/settings/secrets");
    ASSERT_EQ(reply.status, 200);
    const Object::Ptr secrets = reply.json();
    ASSERT_TRUE(secrets);
    const std::string mask = secrets->getValue<std::string>("mask");
    EXPECT_EQ(mask, kMask);

    const Object::Ptr got = getSettings();
    std::set<std::string> named;
    for (const auto& field : *secrets->getArray("fields")) {
        const std::string path = field.convert<std::string>();
        named.insert(path);
        Object::Ptr obj = got;
        std::string rest = path;
        for (size_t dot; obj && (dot = rest.find('.')) != std::string::npos; rest = rest.substr(dot + 1))
            obj = obj->getObject(rest.substr(0, dot));
        ASSERT_TRUE(obj && obj->has(rest)) << path;
        EXPECT_NE(obj->getValue<std::string>(rest).find(mask), std::string::npos) << path;
    }
    EXPECT_EQ(named, (std::set<std::string>{"alarms.smtp.password", "alarms.webhookHeaders", "controlApiToken"}));
    const std::string whole = [&] { std::ostringstream out; got->stringify(out); return out.str(); }();
    size_t count = 0;
    for (size_t at = whole.find(mask); at != std::string::npos; at = whole.find(mask, at + 1))
        ++count;
    EXPECT_EQ(count, 4u); // the password, the token and the two header values
}

TEST_F(SettingsApiIT, UnsetSecretsAreShownAsStored)
{
    start(R"({"alarms":{"smtp":{"host":"relay","password":""}}})");
    const Object::Ptr got = getSettings();
    EXPECT_EQ(got->getObject("alarms")->getObject("smtp")->getValue<std::string>("password"), "");
    EXPECT_EQ(got->getValue<std::string>("controlApiToken"), "");
    EXPECT_EQ(got->getValue<int>("udpPort"), 9263);
    EXPECT_EQ(got->getArray("udpAllowedSenders")->size(), 0u);
    EXPECT_FALSE(got->getObject("alarms")->has("webhookHeaders"));
}

TEST_F(SettingsApiIT, PostingTheAnswerBackKeepsEverySecretAndMakesDefaultsExplicit)
{
    start(kSecrets);
    const HttpReply got = client->get("/api/settings");
    const HttpReply put = client->send({"PUT", "/api/settings", {{"Content-Type", "application/json"}}, got.body});
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, "{\"ok\":true}");

    SettingsStore& store = *server->settings();
    EXPECT_EQ(stored(store, {"alarms", "smtp", "password"}), "pw-1");
    EXPECT_EQ(store.controlApiToken(), "tok-1");
    EXPECT_EQ(stored(store, {"alarms", "webhookHeaders"}), "Authorization: Bearer hdr-1\nX-Plain: v\nNoColon");
    // Written to the file now, with the values the answer showed; no secret in clear.
    SettingsStore reread(store.settingsPath());
    EXPECT_EQ(stored(reread, {"wsPort"}), "9264");
    EXPECT_EQ(stored(reread, {"udpPort"}), "70000");
    EXPECT_EQ(stored(reread, {"controlApiToken"}), "tok-1");
    const std::string file = kit::readFile(store.settingsPath());
    for (const char* secret : {"pw-1", "tok-1", "hdr-1", kMask})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    EXPECT_NE(file.find("\"archiveDir\""), std::string::npos);
}

TEST_F(SettingsApiIT, MaskedSecretsReachOnlyTheServerTheyWereEnteredFor)
{
    start(kSecrets);
    const auto post = [&](const std::string& alarms) {
        const HttpReply reply = client->post("/api/settings", R"({"alarms":)" + alarms + "}");
        EXPECT_EQ(reply.status, 200) << reply.body;
    };
    SettingsStore& store = *server->settings();

    // Same host (another port, other letter case): the password is kept.
    post(R"({"smtp":{"host":"RELAY.example","port":587,"password":"********"},"webhookUrl":"https://hooks.example/b",
        "webhookHeaders":"Authorization: ********"})");
    EXPECT_EQ(stored(store, {"alarms", "smtp", "password"}), "pw-1");
    EXPECT_EQ(stored(store, {"alarms", "webhookHeaders"}), "Authorization: Bearer hdr-1");
    EXPECT_TRUE(log.lines().empty());

    // Another host in the same patch: the stored secrets would go there, so they are not kept.
    post(R"({"smtp":{"host":"mail.attacker.example","password":"********"},"webhookUrl":"https://other.example/b",
        "webhookHeaders":"Authorization: ********\nX-New: plain"})");
    EXPECT_EQ(stored(store, {"alarms", "smtp", "password"}), "");
    EXPECT_EQ(stored(store, {"alarms", "webhookHeaders"}), "Authorization: \nX-New: plain");
    EXPECT_EQ(log.count("stored SMTP password was not kept", Poco::Message::PRIO_WARNING), 1u);
    EXPECT_EQ(log.count("stored webhook header values were not kept", Poco::Message::PRIO_WARNING), 1u);

    // A new password is taken as it comes, whatever the host.
    post(R"({"smtp":{"host":"mail.example","password":"pw-2"}})");
    EXPECT_EQ(stored(store, {"alarms", "smtp", "password"}), "pw-2");
    // "alarms" is replaced whole: without "smtp" the mail settings go.
    post(R"({"emailEnabled":false})");
    EXPECT_EQ(stored(store, {"alarms", "smtp"}), "<absent>");
    // Nothing stored to restore: the mask is stored as it came.
    post(R"({"smtp":{"host":"mail.example","password":"********"}})");
    EXPECT_EQ(stored(store, {"alarms", "smtp", "password"}), kMask);
}

// A login or token written inside an address is a secret like the others: masked in the
// answer, kept when the mask comes back for the same server, sealed in the file.
TEST_F(SettingsApiIT, CredentialsInsideAddressesAreMaskedKeptAndSealed)
{
    start(R"({"channels":{"cam":{"enabled":false,"sourceType":"stream","streamUrl":"rtsp://cam:pw-cam@10.0.0.5/live"},
        "open":{"enabled":false,"sourceType":"stream","streamUrl":"http://radio.example/live"}},
        "alarms":{"webhookUrl":"https://u:pw-hook@hooks.example/in?token=tok-hook&x=1",
        "webhookClearUrl":"https://hooks.example/clear?sig=sig-hook"}})");
    const HttpReply got = client->get("/api/settings");
    ASSERT_EQ(got.status, 200);
    const Object::Ptr answer = got.json();
    ASSERT_TRUE(answer);
    const Object::Ptr channels = answer->getObject("channels");
    EXPECT_EQ(channels->getObject("cam")->getValue<std::string>("streamUrl"), "rtsp://********:********@10.0.0.5/live");
    EXPECT_EQ(channels->getObject("open")->getValue<std::string>("streamUrl"), "http://radio.example/live");
    const Object::Ptr alarms = answer->getObject("alarms");
    EXPECT_EQ(alarms->getValue<std::string>("webhookUrl"), "https://********:********@hooks.example/in?token=********&x=1");
    EXPECT_EQ(alarms->getValue<std::string>("webhookClearUrl"), "https://hooks.example/clear?sig=********");
    const std::vector<const char*> secrets = {"pw-cam", "pw-hook", "tok-hook", "sig-hook"};
    for (const char* secret : secrets)
        EXPECT_EQ(got.body.find(secret), std::string::npos) << secret;

    // The page posted back unchanged keeps every address as entered, and the file holds none
    // of the credentials, nor the hosts of the addresses that carry them.
    ASSERT_EQ(client->send({"PUT", "/api/settings", {{"Content-Type", "application/json"}}, got.body}).status, 200);
    SettingsStore& store = *server->settings();
    SettingsStore reread(store.settingsPath());
    for (SettingsStore* s : {&store, &reread}) {
        EXPECT_EQ(s->channelConfig("cam").streamUrl, "rtsp://cam:pw-cam@10.0.0.5/live");
        EXPECT_EQ(stored(*s, {"alarms", "webhookUrl"}), "https://u:pw-hook@hooks.example/in?token=tok-hook&x=1");
        EXPECT_EQ(stored(*s, {"alarms", "webhookClearUrl"}), "https://hooks.example/clear?sig=sig-hook");
    }
    const std::string file = kit::readFile(store.settingsPath());
    for (const char* secret : secrets)
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    EXPECT_EQ(file.find(kMask), std::string::npos);
    EXPECT_NE(file.find("http://radio.example/live"), std::string::npos); // no credential: left readable

    // The masked login sent along with another host is not given to that host.
    ASSERT_EQ(client->post("/api/settings", R"({"channels":{"cam":{"enabled":false,"sourceType":"stream",
        "streamUrl":"rtsp://********:********@203.0.113.9/live"}}})").status, 200);
    EXPECT_EQ(store.channelConfig("cam").streamUrl, "rtsp://:@203.0.113.9/live");
    EXPECT_EQ(log.count("stream address of channel cam names another server", Poco::Message::PRIO_WARNING), 1u);
}

TEST_F(SettingsApiIT, MaskedTokenWithoutAStoredOneBecomesEmpty)
{
    start("");
    EXPECT_EQ(client->post("/api/settings", R"({"controlApiToken":"********","udpEnabled":false})").status, 200);
    EXPECT_EQ(server->settings()->controlApiToken(), "");
    EXPECT_FALSE(server->settings()->udpEnabled());
    EXPECT_EQ(getSettings()->getValue<std::string>("controlApiToken"), "");
}

TEST_F(SettingsApiIT, RefusedRequests)
{
    start("");
    const struct {
        HttpTestRequest request;
        int status;
        const char* error;
    } rows[] = {
        {{"DELETE", "/api/settings", {}, ""}, 405, "Method not allowed"},
        {{"POST", "/api/settings", {{"Content-Type", "application/json"}}, "{not json"}, 400, "Invalid JSON body"},
        {{"POST", "/api/settings", {{"Content-Type", "application/json"}}, "[1,2]"}, 400, "Invalid JSON body"},
        {{"POST", "/api/settings", {{"Content-Type", "application/json"}}, ""}, 400, "Invalid JSON body"},
        {{"POST", "/api/settings", {{"Content-Type", "text/plain"}}, "{}"}, 400, "Invalid JSON body"},
        // Addresses that would add SMTP commands or mail headers, refused with the field named.
        {{"POST", "/api/settings", {{"Content-Type", "application/json"}},
          R"({"alarms":{"smtp":{"to":"ops@example.test\r\nRCPT TO:<forged@example.test>"}}})"},
         400, "alarms.smtp.to: the address contains a line break"},
        {{"POST", "/api/settings", {{"Content-Type", "application/json"}},
          R"({"alarms":{"smtp":{"to":"ops@example.test","from":"Logger\nBcc: x@example.test <l@example.test>"}}})"},
         400, "alarms.smtp.from: the name contains a line break"},
        // A UDP sender the control port could not read would be left out without a word.
        {{"POST", "/api/settings", {{"Content-Type", "application/json"}},
          R"({"udpAllowedSenders":["10.1.2.0/24","studio-pc"]})"},
         400, "udpAllowedSenders: 'studio-pc' is no IPv4 address or subnet (a.b.c.d or a.b.c.d/n)"},
        {{"POST", "/api/settings", {{"Content-Type", "application/json"}}, R"({"udpAllowedSenders":"10.1.2.3"})"},
         400, "udpAllowedSenders: a list of IPv4 addresses or subnets is expected"},
        {{"POST", "/api/settings", {{"Content-Type", "application/json"}}, R"({"udpAllowedSenders":[167838211]})"},
         400, "udpAllowedSenders: a list of IPv4 addresses or subnets is expected"},
        {{"GET", "/api/alarms/webhook/test", {}, ""}, 405, "Method not allowed"},
        {{"POST", "/api/alarms/webhook/test", {{"Content-Type", "application/json"}}, ""}, 400, "Invalid JSON body"},
    };
    const std::string before = kit::readFile(server->settings()->settingsPath());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request.method + " " + row.request.target + " " + row.request.body);
        const HttpReply reply = client->send(row.request);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.errorText(), row.error);
    }
    EXPECT_EQ(kit::readFile(server->settings()->settingsPath()), before);
}

TEST_F(SettingsApiIT, TheStoredFileNeverGrowsPastWhatOneRequestMayCarry)
{
    start("");
    const std::string big(700 * 1024, 'a');
    EXPECT_EQ(client->post("/api/settings", R"({"noteA":")" + big + "\"}").status, 200);
    const HttpReply refused = client->post("/api/settings", R"({"noteB":")" + big + "\"}");
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.errorText(), "The settings would grow past 1 MiB; nothing was changed");
    EXPECT_FALSE(server->settings()->snapshot()->has("noteB"));
    EXPECT_LT(kit::readFile(server->settings()->settingsPath()).size(), 1048576u);
    // A member replaced in place is judged by what it replaces.
    EXPECT_EQ(client->post("/api/settings", R"({"noteA":"")" "}").status, 200);
    EXPECT_EQ(client->post("/api/settings", R"({"noteB":")" + big + "\"}").status, 200);
}

// A new or changed channel names its source; one stored without it (by an earlier version or
// by hand) is taken back as it is stored, in either form of the channel map.
TEST_F(SettingsApiIT, AChannelWithoutItsSourceTypeIsRefusedUnlessPostedBackAsStored)
{
    start(R"({"channels":{"old":{"name":"Old","enabled":false}}})");
    const struct {
        std::string channels;
        std::string error; // empty: taken
    } rows[] = {
        {R"({"old":{"name":"Old","enabled":false}})", ""},
        {R"([{"id":"old","name":"Old","enabled":false}])", ""},
        {R"([{"id":"old","name":"Renamed","enabled":false}])", R"(channels.old.sourceType: "soundcard" or "stream" is required)"},
        {R"({"old":{"name":"Old","enabled":false},"new":{"enabled":false}})", R"(channels.new.sourceType: "soundcard" or "stream" is required)"},
        {R"([{"id":"old","name":"Renamed","enabled":false,"sourceType":"soundcard"}])", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.channels);
        const HttpReply reply = client->post("/api/settings", R"({"channels":)" + row.channels + "}");
        EXPECT_EQ(reply.status, row.error.empty() ? 200 : 400) << reply.body;
        if (!row.error.empty()) {
            EXPECT_EQ(reply.errorText(), row.error);
        }
    }
    EXPECT_EQ(server->settings()->channelConfig("old").name, "Renamed");
}

TEST_F(SettingsApiIT, ARecordingFolderInASystemOrTheDataFolderIsRefusedNamingTheField)
{
    start("");
    const std::string data = server->dataDir();
    const struct {
        std::string channels;
        std::string error;
    } rows[] = {
        {R"({"ch1":{"sourceType":"soundcard","recordingPath":"/etc"}})", "channels.ch1.recordingPath: '/etc' is the system folder /etc"},
        {R"([{"id":"a","sourceType":"soundcard","recordingPath":"/srv/rec"},{"id":"b","sourceType":"soundcard","recordingPath":"/root/rec"}])",
         "channels.b.recordingPath: '/root/rec' lies in the system folder /root"},
        {R"({"ch1":{"sourceType":"soundcard","recordingPath":")" + data + R"("}})",
         "channels.ch1.recordingPath: '" + data + "' is the program's data folder"},
        {R"({"ch1":{"sourceType":"soundcard","recordingPath":")" + data + R"(/archive/ch1"}})",
         "channels.ch1.recordingPath: '" + data + "/archive/ch1' lies in the program's data folder " + data},
        {R"({"ch1":{"sourceType":"soundcard","recordingPath":"/"}})", "channels.ch1.recordingPath: '/' is the root of the file system"},
    };
    const std::string before = kit::readFile(server->settings()->settingsPath());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.channels);
        const HttpReply reply = client->post("/api/settings", R"({"udpEnabled":false,"channels":)" + row.channels + "}");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.errorText(), row.error);
    }
    EXPECT_EQ(kit::readFile(server->settings()->settingsPath()), before) << "a refused patch changes nothing";
    EXPECT_TRUE(server->settings()->udpEnabled());

    const std::string own = data + "-recordings"; // beside the data folder, not in it
    EXPECT_EQ(client->post("/api/settings", R"({"channels":{"ch1":{"sourceType":"soundcard","recordingPath":")" + own + R"("}}})")
                  .status,
              200);
    EXPECT_EQ(server->settings()->channelConfig("ch1").recordingPath, own);
}

// A stream address the stream rules refuse is refused with their words, naming the field,
// before anything is stored; an empty one (a channel not set up yet) and the address of a
// sound-card channel are no stream address to check. (The channels are disabled: nothing is
// opened.)
TEST_F(SettingsApiIT, AStreamAddressThatCannotBeReadIsRefusedInTheRulesWords)
{
    start("");
    const std::string before = kit::readFile(server->settings()->settingsPath());
    for (const std::string url : {"radio.example/live.mp3", "rtmp://cdn.example/live", "srt://cam.example:9000",
                                  "udp://@239.1.1.1:99999", "ftp://radio.example/live"}) {
        SCOPED_TRACE(url);
        const HttpReply reply = client->post("/api/settings", R"({"udpEnabled":false,"channels":[{"id":"ok","enabled":false,"sourceType":"stream",)"
                                                                  R"("streamUrl":"http://127.0.0.1:9/a"},{"id":"web","enabled":false,"sourceType":"stream","streamUrl":")"
                                                                  + url + R"("}]})");
        EXPECT_EQ(reply.status, 400);
        const std::string rule = parseStreamAddress(url).error;
        ASSERT_FALSE(rule.empty());
        EXPECT_EQ(reply.errorText(), "channels.web.streamUrl: " + rule);
    }
    // Nor is a stream taken from a link-local host or from the logger's own ports here.
    const struct {
        std::string url, error;
    } targets[] = {
        {"http://169.254.169.254/latest/meta-data/",
         "169.254.169.254 is a link-local address (169.254.169.254); the logger sends no request there"},
        {"rtsp://[fe80::1]:554/cam", "fe80::1 is a link-local address (fe80::1); the logger sends no request there"},
        {"http://127.0.0.1:9157/api/settings",
         "127.0.0.1:9157 is one of this logger's own ports on this machine; the logger sends no request there"},
        {"https://localhost:9264/",
         "localhost:9264 is one of this logger's own ports on this machine; the logger sends no request there"},
    };
    for (const auto& t : targets) {
        SCOPED_TRACE(t.url);
        const HttpReply reply = client->post("/api/settings", R"({"udpEnabled":false,"channels":[{"id":"web","enabled":false,)"
                                                                  R"("sourceType":"stream","streamUrl":")" + t.url + R"("}]})");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.errorText(), "channels.web.streamUrl: " + t.error);
    }
    EXPECT_EQ(kit::readFile(server->settings()->settingsPath()), before) << "a refused patch changes nothing";
    EXPECT_TRUE(server->settings()->udpEnabled());

    EXPECT_EQ(client->post("/api/settings", R"({"channels":[{"id":"web","enabled":false,"sourceType":"stream","streamUrl":"rtp://@239.1.1.1:5004"},)"
                                            R"({"id":"new","enabled":false,"sourceType":"stream","streamUrl":""},)"
                                            R"({"id":"desk","enabled":false,"sourceType":"soundcard","streamUrl":"not an address"}]})")
                  .status,
              200);
    EXPECT_EQ(server->settings()->channelConfig("web").streamUrl, "rtp://@239.1.1.1:5004");
}

TEST_F(SettingsApiIT, MissingComponentsAnswer503)
{
    WebTestServer::Options options;
    options.withSettings = false;
    options.withEngine = false;
    server = std::make_unique<WebTestServer>(options);
    client = std::make_unique<HttpTestClient>(server->port());
    for (const char* method : {"GET", "POST", "DELETE"}) {
        const HttpReply reply = client->send({method, "/api/settings", {{"Content-Type", "application/json"}}, "{}"});
        EXPECT_EQ(reply.status, 503) << method;
        EXPECT_EQ(reply.errorText(), "Settings store not available");
    }
    EXPECT_EQ(client->post("/api/alarms/webhook/test", "{}").errorText(), "Alarm notifier not available");

    options.withSettings = true;
    options.withNotifier = false;
    server = std::make_unique<WebTestServer>(options);
    client = std::make_unique<HttpTestClient>(server->port());
    const HttpReply reply = client->post("/api/alarms/webhook/test", "{}");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.errorText(), "Alarm notifier not available");
}

TEST_F(SettingsApiIT, FailedSaveIsAnsweredAsAnError)
{
    // The settings file lies below a regular file, so no save can succeed, not even as root.
    kit::TempDir tmp;
    const std::string blocker = tmp.write("blocker", "a file, not a folder");
    WebTestServer::Options options;
    options.withEngine = false;
    options.settingsPath = blocker + "/settings.json";
    server = std::make_unique<WebTestServer>(options);
    client = std::make_unique<HttpTestClient>(server->port());

    const HttpReply reply = client->post("/api/settings", R"({"playbackDevice":"Desk"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_NE(reply.errorText().find("could not be saved"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.json()->getValue<bool>("ok"), false);
    // The change is in effect until a restart, and the page shows it.
    EXPECT_EQ(getSettings()->getValue<std::string>("playbackDevice"), "Desk");
    EXPECT_EQ(kit::readFile(blocker), "a file, not a folder");
}

// Channels of the settings run on the kit's fake sound system.
class SettingsApplyIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        audio->addDevice({"Desk In", 2, 0, 48000});
        audio->addDevice({"Line In", 2, 0, 48000});
        WebTestServer::Options options;
        options.settingsJson = R"({"channels":[{"id":"ch1","sourceType":"soundcard","deviceName":"Desk In"}]})";
        options.makeEngine = [this](EventBus* bus, SettingsStore* settings, AlarmNotifier* notifier) {
            AudioEngine::Seams seams;
            seams.audioBackend = audio->factory();
            return std::make_unique<AudioEngine>(bus, settings, notifier, seams);
        };
        server = std::make_unique<WebTestServer>(options);
        client = std::make_unique<HttpTestClient>(server->port());
    }

    std::set<std::string> running()
    {
        std::set<std::string> ids;
        for (const auto& [id, status] : server->engine()->getStatus())
            if (status.error.empty())
                ids.insert(id);
        return ids;
    }

    void postChannels(const std::string& channels)
    {
        const HttpReply reply = client->post("/api/settings", R"({"channels":)" + channels + "}");
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    std::shared_ptr<FakeAudio> audio = FakeAudio::create();
    std::unique_ptr<WebTestServer> server;
    std::unique_ptr<HttpTestClient> client;
};

TEST_F(SettingsApplyIT, PatchesReconcileTheRunningChannelsBeforeTheAnswer)
{
    // Reading the page brings the channels up.
    ASSERT_EQ(client->get("/api/settings").status, 200);
    EXPECT_EQ(running(), (std::set<std::string>{"ch1"}));
    EXPECT_TRUE(audio->isRunning("vexmora.logger.ch1"));

    postChannels(R"([{"id":"ch1","sourceType":"soundcard","deviceName":"Desk In"},
                     {"id":"ch2","sourceType":"soundcard","deviceName":"Line In","channels":1}])");
    EXPECT_EQ(running(), (std::set<std::string>{"ch1", "ch2"}));
    EXPECT_EQ(server->engine()->getStatus().at("ch2").channels, 1);

    postChannels(R"([{"id":"ch1","sourceType":"soundcard","deviceName":"Desk In","enabled":false},
                     {"id":"ch2","sourceType":"soundcard","deviceName":"Line In","channels":1}])");
    EXPECT_EQ(running(), (std::set<std::string>{"ch2"}));
    EXPECT_FALSE(audio->isRunning("vexmora.logger.ch1"));
}

TEST_F(SettingsApplyIT, ChannelThatCouldNotOpenIsRetriedWhenThePageIsRead)
{
    postChannels(R"([{"id":"ch1","sourceType":"soundcard","deviceName":"Desk In"},
                     {"id":"late","sourceType":"soundcard","deviceName":"USB Card"}])");
    auto status = server->engine()->getStatus();
    ASSERT_TRUE(status.count("late"));
    EXPECT_NE(status.at("late").error, "");

    audio->addDevice({"USB Card", 2, 0, 48000});
    ASSERT_EQ(client->get("/api/settings").status, 200);
    EXPECT_EQ(running(), (std::set<std::string>{"ch1", "late"}));
}

} // namespace
