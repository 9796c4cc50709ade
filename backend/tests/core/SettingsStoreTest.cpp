// The settings store over a real data folder: the file it writes, secrets, bad files, and
// saves that fail.
#include "core/SettingsStore.h"
#include "kit/LogCapture.h"
#include "kit/TempDir.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

using Poco::JSON::Object;

namespace {

Object::Ptr parseObject(const std::string& text)
{
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Object::Ptr>();
}

class SettingsStoreTest : public ::testing::Test {
protected:
    kit::TempDir tmp;
    std::string path = tmp / "data/settings.json";
    kit::LogCapture log{{"SettingsStore"}};
};

TEST_F(SettingsStoreTest, MissingFileGivesDefaultsAndCreatesNothing)
{
    SettingsStore store(path);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(kit::fileExists(tmp / "data"));
    Object::Ptr snap = store.snapshot();
    ASSERT_TRUE(snap->isObject("channels"));
    EXPECT_EQ(snap->getObject("channels")->size(), 0u);
    EXPECT_EQ(store.channelList().size(), 4u);
}

TEST_F(SettingsStoreTest, WrittenFileIsSortedIndentedPrivateAndReadBack)
{
    SettingsStore store(path);
    Object::Ptr patch = parseObject(R"({"wsPort": 9300, "archiveDir": "/srv/archive",
        "channels": {"b": {"name": "B"}, "a": {"name": "A"}}, "zzUnknown": [1, 2]})");
    ASSERT_TRUE(store.update(patch));

    const std::string text = kit::readFile(path);
    EXPECT_EQ(text,
              "{\n"
              "  \"archiveDir\": \"/srv/archive\",\n"
              "  \"channels\": {\n"
              "    \"a\": {\n"
              "      \"name\": \"A\"\n"
              "    },\n"
              "    \"b\": {\n"
              "      \"name\": \"B\"\n"
              "    }\n"
              "  },\n"
              "  \"wsPort\": 9300,\n"
              "  \"zzUnknown\": [\n"
              "    1,\n"
              "    2\n"
              "  ]\n"
              "}\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(kit::fileExists(path + ".tmp"));

    SettingsStore again(path);
    EXPECT_EQ(again.wsPort(), 9300);
    EXPECT_EQ(again.snapshot()->getArray("zzUnknown")->size(), 2u);
}

TEST_F(SettingsStoreTest, UpdateReplacesTopLevelMembersWholeAndKeepsTheRest)
{
    kit::writeFile(path, R"({"custom": {"x": 1}, "alarms": {"silenceThresholdDb": -40, "emailEnabled": true}})");
    SettingsStore store(path);
    ASSERT_TRUE(store.update(parseObject(R"({"alarms": {"silenceDurationSecs": 20}})")));
    Object::Ptr snap = store.snapshot();
    EXPECT_EQ(snap->getObject("custom")->getValue<int>("x"), 1);
    EXPECT_FALSE(snap->getObject("alarms")->has("silenceThresholdDb"));
    EXPECT_DOUBLE_EQ(store.silenceThresholdDb(), -45.0);
    EXPECT_EQ(store.silenceDurationSecs(), 20);
    EXPECT_FALSE(store.update(nullptr));
}

TEST_F(SettingsStoreTest, SnapshotIsADeepCopyWithTheEffectiveArchiveFolder)
{
    kit::ScopedEnv env("ProgramData", tmp.path());
    SettingsStore store(path);
    Object::Ptr snap = store.snapshot();
    EXPECT_EQ(snap->getValue<std::string>("archiveDir"), tmp.path() + "/Kelvanto/Vexmora/Logger/archive");
    snap->getObject("channels")->set("x", 1);
    EXPECT_EQ(store.snapshot()->getObject("channels")->size(), 0u);
}

TEST_F(SettingsStoreTest, DataFolderFollowsProgramData)
{
    {
        kit::ScopedEnv env("ProgramData", "/srv/pd/");
        EXPECT_EQ(SettingsStore::defaultSettingsPath(), "/srv/pd/Kelvanto/Vexmora/Logger/settings.json");
        EXPECT_EQ(SettingsStore::settingsDir(), "/srv/pd/Kelvanto/Vexmora/Logger/");
        EXPECT_EQ(SettingsStore::defaultArchiveDir(), "/srv/pd/Kelvanto/Vexmora/Logger/archive");
    }
    kit::ScopedEnv env("ProgramData", "");
    ::unsetenv("ProgramData");
    EXPECT_EQ(SettingsStore::defaultSettingsPath(), "/var/lib/Kelvanto/Vexmora/Logger/settings.json");
}

TEST_F(SettingsStoreTest, SecretsAreNeverStoredInClear)
{
    {
        SettingsStore store(path);
        ASSERT_TRUE(store.update(parseObject(
            R"({"controlApiToken": "tok-123", "alarms": {"smtp": {"host": "relay", "password": "s3cret"},)"
            R"("webhookHeaders": "Authorization: Bearer hdr-456"}})")));
        EXPECT_EQ(store.controlApiToken(), "tok-123");
    }
    const std::string text = kit::readFile(path);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("tok-123"), std::string::npos);
    EXPECT_EQ(text.find("hdr-456"), std::string::npos);
    EXPECT_NE(text.find(SettingsStore::protectedMarker), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "data/secret.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    SettingsStore again(path);
    EXPECT_EQ(again.controlApiToken(), "tok-123");
    EXPECT_EQ(again.snapshot()->getObject("alarms")->getObject("smtp")->getValue<std::string>("password"), "s3cret");
    EXPECT_EQ(again.snapshot()->getObject("alarms")->getValue<std::string>("webhookHeaders"),
              "Authorization: Bearer hdr-456");
}

TEST_F(SettingsStoreTest, HandWrittenPlainSecretIsUsedAndProtectedAtTheNextSave)
{
    kit::writeFile(path, R"({"controlApiToken": "  plain-token "})");
    SettingsStore store(path);
    EXPECT_EQ(store.controlApiToken(), "plain-token");
    ASSERT_TRUE(store.update(parseObject(R"({"udpPort": 9300})")));
    EXPECT_EQ(kit::readFile(path).find("plain-token"), std::string::npos);
    EXPECT_EQ(SettingsStore(path).controlApiToken(), "plain-token");
}

TEST_F(SettingsStoreTest, UnreadableSecretKeepsItsStoredFormUntilANewValueIsEntered)
{
    {
        SettingsStore store(path);
        ASSERT_TRUE(store.update(parseObject(R"({"controlApiToken": "tok-123"})")));
    }
    const std::string stored = parseObject(kit::readFile(path))->getValue<std::string>("controlApiToken");
    ASSERT_EQ(::unlink((tmp / "data/secret.key").c_str()), 0); // as if copied from another machine

    SettingsStore store(path);
    EXPECT_EQ(store.controlApiToken(), "");
    EXPECT_EQ(log.count("cannot be unprotected", Poco::Message::PRIO_WARNING), 1u);
    ASSERT_TRUE(store.update(parseObject(R"({"udpPort": 9300})")));
    EXPECT_EQ(parseObject(kit::readFile(path))->getValue<std::string>("controlApiToken"), stored);

    ASSERT_TRUE(store.update(parseObject(R"({"controlApiToken": "new-one"})")));
    EXPECT_EQ(SettingsStore(path).controlApiToken(), "new-one");
}

struct BadFileCase {
    const char* name;
    const char* content;
    const char* errorFragment;
};

void PrintTo(const BadFileCase& c, std::ostream* os)
{
    *os << c.name;
}

class SettingsBadFileTest : public SettingsStoreTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(SettingsBadFileTest, DefaultsAndTheOperatorsFileIsKept)
{
    const BadFileCase& c = GetParam();
    kit::writeFile(path, c.content);
    kit::writeFile(path + ".corrupt", "an older copy");
    SettingsStore store(path);

    EXPECT_EQ(log.count(c.errorFragment, Poco::Message::PRIO_ERROR), 1u);
    EXPECT_EQ(log.count("Kept a copy of the unreadable settings at " + path + ".corrupt", Poco::Message::PRIO_ERROR),
              1u);
    EXPECT_EQ(kit::readFile(path + ".corrupt"), c.content);
    EXPECT_EQ(kit::readFile(path), c.content) << "the file itself stays until the next update";
    EXPECT_EQ(store.channelList().size(), 4u);
    EXPECT_EQ(store.udpPort(), 9263);

    ASSERT_TRUE(store.update(parseObject(R"({"udpPort": 9300})")));
    EXPECT_EQ(SettingsStore(path).udpPort(), 9300);
    EXPECT_EQ(kit::readFile(path + ".corrupt"), c.content);
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsBadFileTest,
                         ::testing::Values(BadFileCase{"OpeningBrace", "{", "settings.json is malformed, using defaults: "},
                                           BadFileCase{"Garbage", "\x01\xff not json", "settings.json is malformed"},
                                           BadFileCase{"Array", "[1, 2]", "does not hold a JSON object"},
                                           BadFileCase{"Number", "5", "settings.json is malformed"},
                                           BadFileCase{"String", "\"x\"", "settings.json is malformed"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsStoreTest, MalformedFileTextIsEscapedInTheLog)
{
    kit::writeFile(path, "{\"a\":\n\x1b[31m");
    SettingsStore store(path);
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find('\x1b'), std::string::npos) << line.text;
}

TEST_F(SettingsStoreTest, UnreadableFileIsMovedAsideBeforeTheFirstSave)
{
    // A folder in place of the file cannot be read, even by root.
    ASSERT_EQ(::mkdir((tmp / "data").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    kit::writeFile(path + "/inside", "operator data");
    SettingsStore store(path);
    EXPECT_EQ(log.count("Cannot read " + path, Poco::Message::PRIO_ERROR), 1u);
    EXPECT_EQ(store.channelList().size(), 4u);

    ASSERT_TRUE(store.update(parseObject(R"({"udpPort": 9300})")));
    EXPECT_EQ(kit::readFile(path + ".corrupt/inside"), "operator data");
    EXPECT_EQ(SettingsStore(path).udpPort(), 9300);
}

TEST_F(SettingsStoreTest, FailedSaveIsReportedAndKeepsTheChangeInMemory)
{
    // The settings folder lies under a regular file, so it can never be created.
    kit::writeFile(tmp / "blocker", "x");
    const std::string blocked = tmp / "blocker/settings.json";
    SettingsStore store(blocked);
    EXPECT_FALSE(store.update(parseObject(R"({"udpPort": 9300})")));
    EXPECT_EQ(log.count("Failed to save settings to " + blocked, Poco::Message::PRIO_ERROR), 1u);
    EXPECT_EQ(store.udpPort(), 9300);
}

TEST_F(SettingsStoreTest, FailedRenameLeavesTheOldFileAsItWas)
{
    kit::writeFile(path, R"({"udpPort": 9301})");
    SettingsStore store(path);
    // A non-empty folder named like the temporary file makes the replacement fail.
    ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0755), 0);
    kit::writeFile(path + ".tmp/x", "x");
    EXPECT_FALSE(store.update(parseObject(R"({"udpPort": 9300})")));
    EXPECT_EQ(log.count("Cannot open " + path + ".tmp for write", Poco::Message::PRIO_ERROR), 1u);
    EXPECT_EQ(kit::readFile(path), R"({"udpPort": 9301})");
    EXPECT_EQ(store.udpPort(), 9300);
}

} // namespace
