// The secrets of the settings: the header-line and address masks, and what a masked patch
// gets back from the store.
#include "core/SecretFields.h"
#include "core/SettingsStore.h"
#include "kit/TempDir.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <sstream>

using Poco::JSON::Object;

namespace {

Object::Ptr parseObject(const std::string& text)
{
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Object::Ptr>();
}

TEST(SecretFieldsTest, HeaderValuesMaskedAndRestoredByNameAndOccurrence)
{
    const std::string stored = "Authorization: Bearer abc\nX-Key: one\nx-key: two\nNoColon\nX-Empty:";
    const std::string masked = SecretFields::maskHeaderValues(stored);
    EXPECT_EQ(masked, "Authorization: ********\nX-Key: ********\nx-key: ********\nNoColon\nX-Empty:");
    EXPECT_EQ(masked.find("abc"), std::string::npos);

    // Posting the mask back gives the stored values, the n-th line of a name the n-th value.
    EXPECT_EQ(SecretFields::restoreHeaderValues(masked, stored),
              "Authorization: Bearer abc\nX-Key: one\nx-key: two\nNoColon\nX-Empty:");
    // A new value wins; a masked line with no stored counterpart stays masked.
    EXPECT_EQ(SecretFields::restoreHeaderValues("X-KEY: ********\nAuthorization: Bearer new\nX-Other: ********", stored),
              "X-KEY: one\nAuthorization: Bearer new\nX-Other: ********");
}

TEST(SecretFieldsTest, LoggedAddressesKeepOnlySchemeAndHost)
{
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        {"https://hooks.example.com/services/T000/B000/XXXXSECRET", "https://hooks.example.com/***"},
        {"http://user:pass@10.1.2.3:8080/hook?key=SECRET#frag", "http://10.1.2.3/***"},
        {"HTTPS://example.org", "https://example.org"},
        {"https://example.org/", "https://example.org"},
        {"not a url", "***"},
        {"http://[::1", "***"},
        {"", "***"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SecretFields::maskUrlForLog(row.in), row.out) << row.in;
}

TEST(SecretFieldsTest, AMaskedDocumentGetsItsSecretsBackOnlyForTheServersTheyWereEnteredFor)
{
    kit::TempDir tmp;
    SettingsStore store(tmp / "settings.json");
    ASSERT_TRUE(store.update(parseObject(R"({"controlApiToken": "tok",
        "alarms": {"smtp": {"host": "mail.example", "password": "pw"},
                   "webhookUrl": "https://hooks.example/a", "webhookHeaders": "Authorization: Bearer abc"}})")));

    Object::Ptr shown = store.snapshot();
    SecretFields::maskIn(*shown);
    const std::string shownText = [&] { std::ostringstream out; shown->stringify(out); return out.str(); }();
    for (const char* secret : {"tok", "\"pw\"", "Bearer abc"})
        EXPECT_EQ(shownText.find(secret), std::string::npos) << secret;

    const struct {
        const char* smtpHost;
        const char* webhookUrl;
        const char* password;
        const char* headers;
        size_t dropped;
    } rows[] = {
        {"MAIL.example", "https://hooks.example/b", "pw", "Authorization: Bearer abc", 0},
        {"mail.other.example", "https://hooks.example/a", "", "Authorization: Bearer abc", 1},
        {"mail.example", "https://other.example/a", "pw", "Authorization: ", 1},
        {"mail.other.example", "http://hooks.example/a", "", "Authorization: ", 2},
    };
    for (const auto& row : rows) {
        Object::Ptr patch = store.snapshot();
        SecretFields::maskIn(*patch);
        Object::Ptr alarms = patch->getObject("alarms");
        alarms->getObject("smtp")->set("host", std::string(row.smtpHost));
        alarms->set("webhookUrl", std::string(row.webhookUrl));
        EXPECT_EQ(SecretFields::restoreIn(*patch, store).size(), row.dropped) << row.smtpHost << " " << row.webhookUrl;
        EXPECT_EQ(patch->getValue<std::string>("controlApiToken"), "tok");
        EXPECT_EQ(alarms->getObject("smtp")->getValue<std::string>("password"), row.password) << row.smtpHost;
        EXPECT_EQ(alarms->getValue<std::string>("webhookHeaders"), row.headers) << row.webhookUrl;
    }
}

// Channels come as an object by id or as an array of channels with their "id"; in both the
// stream login is masked, restored for its own channel, and sealed at rest.
TEST(SecretFieldsTest, StreamLoginsOfBothChannelFormsAreMaskedRestoredAndSealed)
{
    for (const char* channels : {R"({"a": {"streamUrl": "http://ua:pa@radio.example/a"},
                                     "b": {"streamUrl": "http://radio.example/b"}})",
                                 R"([{"id": "a", "streamUrl": "http://ua:pa@radio.example/a"},
                                     {"id": "b", "streamUrl": "http://radio.example/b"}])"}) {
        SCOPED_TRACE(channels);
        kit::TempDir tmp;
        SettingsStore store(tmp / "settings.json");
        ASSERT_TRUE(store.update(parseObject(std::string(R"({"channels": )") + channels + "}")));

        Object::Ptr patch = store.snapshot();
        SecretFields::maskIn(*patch);
        std::ostringstream shown;
        patch->stringify(shown);
        EXPECT_EQ(shown.str().find("pa@"), std::string::npos) << shown.str();
        EXPECT_NE(shown.str().find("http://********:********@radio.example/a"), std::string::npos) << shown.str();
        EXPECT_TRUE(SecretFields::restoreIn(*patch, store).empty());
        ASSERT_TRUE(store.update(patch));
        EXPECT_EQ(store.channelConfig("a").streamUrl, "http://ua:pa@radio.example/a");

        const std::string file = kit::readFile(store.settingsPath());
        EXPECT_EQ(file.find("radio.example/a"), std::string::npos) << file;
        EXPECT_NE(file.find("http://radio.example/b"), std::string::npos) << file;
        EXPECT_EQ(SettingsStore(store.settingsPath()).channelConfig("a").streamUrl, "http://ua:pa@radio.example/a");
    }
}

} // namespace
