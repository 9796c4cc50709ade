// The typed getters: defaults, shapes of "channels", limits and lenient conversions.
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "kit/LogCapture.h"
#include "kit/TempDir.h"

#include <gtest/gtest.h>

namespace {

class SettingsGettersTest : public ::testing::Test {
protected:
    // A store over a file holding `json`.
    std::unique_ptr<SettingsStore> storeWith(const std::string& json)
    {
        kit::writeFile(tmp / "settings.json", json);
        return std::make_unique<SettingsStore>(tmp / "settings.json");
    }
    static std::vector<std::string> ids(const std::vector<ChannelEntry>& list)
    {
        std::vector<std::string> out;
        for (const auto& e : list)
            out.push_back(e.id);
        return out;
    }

    kit::TempDir tmp;
    kit::LogCapture log{{"SettingsStore"}};
};

TEST_F(SettingsGettersTest, NoUsableChannelsGiveTheFourDefaults)
{
    for (const char* json : {R"({})", R"({"channels": {}})", R"({"channels": []})", R"({"channels": [{"name": "x"}, 3]})",
                             R"({"channels": "ch9"})", R"({"channels": 7})"}) {
        SCOPED_TRACE(json);
        auto list = storeWith(json)->channelList();
        ASSERT_EQ(ids(list), (std::vector<std::string>{"ch1", "ch2", "ch3", "ch4"}));
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(list[i].name, "Channel " + std::to_string(i + 1));
            EXPECT_EQ(list[i].color, "#3b82f6");
            EXPECT_TRUE(list[i].enabled);
            EXPECT_EQ(list[i].sourceType, SourceType::SoundCard);
            EXPECT_EQ(list[i].channels, 2);
            EXPECT_EQ(list[i].sampleRate, 48000);
            EXPECT_EQ(list[i].format, "pcm24");
            EXPECT_EQ(list[i].bitrate, 256);
            EXPECT_EQ(list[i].retentionDays, 30);
            EXPECT_EQ(list[i].aes67Ip, "239.69.1.1");
            EXPECT_EQ(list[i].aes67Port, 5004);
            EXPECT_EQ(list[i].aes67PayloadType, 96);
        }
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SettingsGettersTest, ObjectFormIsInByteOrderAndKeepsNonObjectMembers)
{
    auto store = storeWith(R"({"channels": {"ch2": {}, "ch10": {"name": "Ten"}, "ch1": 5, "Z": {}}})");
    auto list = store->channelList();
    EXPECT_EQ(ids(list), (std::vector<std::string>{"Z", "ch1", "ch10", "ch2"}));
    EXPECT_EQ(list[1].name, "ch1");
    EXPECT_EQ(list[1].color, "#3b82f6");
    EXPECT_EQ(list[2].name, "Ten");
    EXPECT_EQ(list[3].name, "ch2");
    // channelConfig never names a channel after its id, and knows nothing of non-objects.
    EXPECT_EQ(store->channelConfig("ch2").name, "");
    EXPECT_EQ(store->channelConfig("ch10").name, "Ten");
    EXPECT_EQ(store->channelConfig("ch1").sampleRate, 48000);
}

TEST_F(SettingsGettersTest, ArrayFormKeepsArrayOrderAndTheFirstMatchingIdDecides)
{
    auto store = storeWith(R"({"channels": [
        {"id": "b", "format": "mp3"}, 17, {"name": "no id"}, {"id": "a", "enabled": false},
        {"id": "b", "format": "ogg", "recordingPath": "/srv/b2"}]})");
    auto list = store->channelList();
    EXPECT_EQ(ids(list), (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_FALSE(list[1].enabled);
    EXPECT_FALSE(store->channelConfig("a").enabled);
    EXPECT_EQ(store->channelConfig("b").format, "mp3");
    // archiveDir stops at the first "b" even though its path is empty.
    EXPECT_EQ(store->archiveDir("b"), SettingsStore::defaultArchiveDir());
    // channelArchiveRoot takes the first "b" that has a path.
    EXPECT_EQ(store->channelArchiveRoot("b"), "/srv/b2");
}

TEST_F(SettingsGettersTest, ConfigLimitsApplyOnlyToChannelConfig)
{
    auto store = storeWith(R"({"channels": {"x": {"channels": 6, "retentionDays": 0}, "m": {"channels": 1}}})");
    auto list = store->channelList();
    EXPECT_EQ(list[1].channels, 6);
    EXPECT_EQ(list[1].retentionDays, 0);
    EXPECT_EQ(store->channelConfig("x").channels, 2);
    EXPECT_EQ(store->channelConfig("x").retentionDays, 1);
    EXPECT_EQ(store->channelConfig("m").channels, 1);
    EXPECT_EQ(store->channelConfig("unknown").retentionDays, 30);
}

TEST_F(SettingsGettersTest, ValuesAreReadLenientlyAndSilently)
{
    auto store = storeWith(R"({"channels": {"x": {
        "sampleRate": "44100", "bitrate": "fast", "enabled": "false", "logVideo": 1, "channels": null,
        "deviceName": "  USB Mic\r\n", "streamUrl": "\thttp://h/s ", "recordingPath": "/srv/x  ", "name": 42}}})");
    ChannelConfig c = store->channelConfig("x");
    EXPECT_EQ(c.sampleRate, 44100);
    EXPECT_EQ(c.bitrate, 256);
    EXPECT_FALSE(c.enabled);
    EXPECT_TRUE(c.logVideo);
    EXPECT_EQ(c.channels, 2);
    EXPECT_EQ(c.deviceName, "USB Mic");
    EXPECT_EQ(c.streamUrl, "http://h/s");
    EXPECT_EQ(c.recordingPath, "/srv/x  ");
    EXPECT_EQ(c.name, "42");
    EXPECT_EQ(store->channelList()[0].deviceName, "USB Mic");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SettingsGettersTest, ArchiveFolders)
{
    auto store = storeWith(R"({"archiveDir": "/srv/archive/", "channels": {
        "Studio A/B": {}, "own": {"recordingPath": "/mnt/own"}, "Kanał 1": {}}})");
    EXPECT_EQ(store->channelArchiveRoot("Studio A/B"), "/srv/archive/Studio~20A~2FB");
    EXPECT_EQ(store->channelArchiveRoot("Kanał 1"), "/srv/archive/Kana~C5~82~201");
    EXPECT_EQ(store->channelArchiveRoot("own"), "/mnt/own");
    EXPECT_EQ(store->channelArchiveRoot(""), "/srv/archive/");
    EXPECT_EQ(store->archiveDir("own"), "/mnt/own");
    EXPECT_EQ(store->archiveDir("unknown"), "/srv/archive/");
    EXPECT_EQ(store->archiveDir(""), "/srv/archive/");

    kit::ScopedEnv env("ProgramData", "/pd");
    auto plain = storeWith(R"({"archiveDir": ""})");
    EXPECT_EQ(plain->channelArchiveRoot("ch1"), "/pd/Kelvanto/Vexmora/Logger/archive/ch1");
}

TEST_F(SettingsGettersTest, SimpleGettersAndTheirDefaults)
{
    auto defaults = storeWith(R"({})");
    EXPECT_EQ(defaults->playbackDevice(), "");
    EXPECT_DOUBLE_EQ(defaults->silenceThresholdDb(), -45.0);
    EXPECT_EQ(defaults->silenceDurationSecs(), 10);
    EXPECT_TRUE(defaults->udpEnabled());
    EXPECT_TRUE(defaults->wsEnabled());
    EXPECT_EQ(defaults->udpPort(), 9263);
    EXPECT_EQ(defaults->wsPort(), 9264);
    EXPECT_EQ(defaults->controlApiToken(), "");

    auto set = storeWith(R"({"playbackDevice": " Speakers ", "udpEnabled": false, "wsEnabled": "false",
        "controlApiToken": " \t ", "alarms": {"silenceThresholdDb": "-50.5", "silenceDurationSecs": 3}})");
    EXPECT_EQ(set->playbackDevice(), " Speakers ");
    EXPECT_FALSE(set->udpEnabled());
    EXPECT_FALSE(set->wsEnabled());
    EXPECT_EQ(set->controlApiToken(), "");
    EXPECT_DOUBLE_EQ(set->silenceThresholdDb(), -50.5);
    EXPECT_EQ(set->silenceDurationSecs(), 3);

    EXPECT_DOUBLE_EQ(storeWith(R"({"alarms": 5})")->silenceThresholdDb(), -45.0);
}

TEST_F(SettingsGettersTest, PortsOutOfRangeAreReported)
{
    struct Case {
        const char* value;
        int expected;
        const char* warning;
    };
    for (const Case& c : {Case{"0", 9263, "udpPort 0 is out of range, using 9263"},
                          Case{"70000", 9263, "udpPort 70000 is out of range, using 9263"},
                          Case{"-5", 9263, "udpPort -5 is out of range, using 9263"},
                          Case{"9300", 9300, nullptr}, Case{"\"9301\"", 9301, nullptr},
                          Case{"\"abc\"", 9263, nullptr}}) {
        SCOPED_TRACE(c.value);
        log.clear();
        auto store = storeWith(std::string(R"({"udpPort": )") + c.value + R"(, "wsPort": )" + c.value + "}");
        EXPECT_EQ(store->udpPort(), c.expected);
        EXPECT_EQ(store->wsPort(), c.expected == 9263 ? 9264 : c.expected);
        if (c.warning) {
            EXPECT_EQ(log.count(c.warning, Poco::Message::PRIO_WARNING), 1u);
            std::string ws = std::string("wsPort ") + c.value + " is out of range, using 9264";
            EXPECT_EQ(log.count(ws, Poco::Message::PRIO_WARNING), 1u);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST(TextUtilTest, TrimCutsOnlySpaceTabCrLf)
{
    EXPECT_EQ(trim("\t  inner  text \n"), "inner  text");
    EXPECT_EQ(trim(" \r\n\t "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("\vx\f"), "\vx\f");
}

TEST(TextUtilTest, ChannelFolderNamesAreOneToOneWithIds)
{
    const struct {
        std::string id;
        std::string folder;
    } cases[] = {
        {"", "channel"},
        {"ok-id_9", "ok-id_9"}, // a plain id keeps the folder it always had
        {"a_b", "a_b"},
        {"a/b", "a~2Fb"},
        {"a\\b", "a~5Cb"},
        {"Kanał 1", "Kana~C5~82~201"},
        {"../..", "~2E~2E~2F~2E~2E"},
        {"~2F", "~7E2F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizeChannelId(c.id), c.folder) << c.id;
        if (!c.id.empty()) {
            EXPECT_EQ(channelIdOfFolderName(c.folder), c.id) << c.folder;
        }
    }
    // Names that no id gives stand for themselves, so an unknown folder is never taken for
    // another channel's.
    for (const std::string name : {"a~2fb", "a~2", "a~ZZb", "~", "a~41b"})
        EXPECT_EQ(channelIdOfFolderName(name), name);
}

TEST(TextUtilTest, EscapeForLogNeutralisesControlCharacters)
{
    EXPECT_EQ(escapeForLog("a\nb\r\tc"), "a\\nb\\r\\tc");
    EXPECT_EQ(escapeForLog(std::string("x\0y\x1b[1m\x7f", 8)), "x\\x00y\\x1b[1m\\x7f");
    EXPECT_EQ(escapeForLog("back\\slash"), "back\\\\slash");
    EXPECT_EQ(escapeForLog("Kanał"), "Kanał");
}

} // namespace
