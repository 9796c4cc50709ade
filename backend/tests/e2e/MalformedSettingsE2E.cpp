// The built program's settings API against malformed posts: a member of the wrong type or
// out of range is refused whole with 400 naming the field, and neither settings.json nor the
// running channels change.
#include "kit/HttpTestClient.h"
#include "kit/LoggerInstance.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"

#include <gtest/gtest.h>

namespace {

// Starts one logger with two stream channels and takes its settings file and its list of channels
// as a baseline. It then posts the bad patches one after another and compares both with that
// baseline after each. The cases share the one running program, so a patch that got through would
// also spoil the comparisons after it. Three further posts pin the complete error text, and a last
// valid post shows that the checks still let a real page through; it comes last because it changes
// the settings.
constexpr std::uint16_t kWebPort = 9157;

// The ids of the channels the engine runs (or failed to open), as the state route lists them.
std::vector<std::string> runningChannels(const HttpTestClient& client)
{
    // The reply is an object keyed by channel id, so its member names are the ids. A null result
    // leaves the list empty, which the caller's comparison then reports instead of the test
    // crashing.
    const Poco::JSON::Object::Ptr state = client.get("/api/recording/state").json();
    std::vector<std::string> ids;
    if (state)
        state->getNames(ids);
    return ids;
}

TEST(MalformedSettingsE2E, EveryMalformedMemberIsRefusedNamingItAndNothingChanges)
{
    // The web port is fixed at 9157, so the test needs a network where no other program can hold
    // it.
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("a private network namespace: " + kit::privateNetworkFailure());
    kit::TempDir tmp;
    // This folder has three uses: settings.json is read from it, it is itself posted as an archive
    // folder that must be refused, and its subfolder archive is accepted at the end.
    const std::string data = kit::LoggerInstance::dataFolder(tmp / "root");
    // Nothing in this test listens on port 9, so the channels get no audio; the state route lists
    // them all the same, which is all the comparison needs. Both control servers are off, yet bad
    // values for their ports must still be refused.
    kit::LoggerInstance logger(tmp / "root", R"({"channels":{
        "studio":{"name":"Studio","sourceType":"stream","streamUrl":"http://127.0.0.1:9/never","format":"pcm16"},
        "news":{"name":"News","sourceType":"stream","streamUrl":"http://127.0.0.1:9/never","format":"mp3"}},
        "udpEnabled":false,"wsEnabled":false})");
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    const HttpTestClient local(kWebPort);
    // One accepted post, so that settings.json is the program's own.
    ASSERT_EQ(local.post("/api/settings", R"({"playbackDevice":""})").status, 200);
    // The whole text is the baseline, so even a rewrite with equal values in another layout would
    // count as a change.
    const std::string file = kit::readFile(data + "/settings.json");
    const std::vector<std::string> running = runningChannels(local);
    // The comparison depends on order: the ids are expected alphabetically, although the settings
    // above name studio first.
    ASSERT_EQ(running, (std::vector<std::string>{"news", "studio"}));

    // One refused post. In the field path a dot leads to a member and [n] to an array position
    // counted from 0.
    struct Case {
        std::string patch;
        std::string field; // the error text begins with it and ": "
    };
    // The text stops after a comma inside the studio object, so a case adds its one member and
    // closes three braces: studio, channels and the patch. The source is valid, which leaves the
    // added member as the only fault. The sourceType and streamUrl cases repeat a key and rely on
    // the later value being the one checked.
    const std::string channel = R"({"channels":{"studio":{"sourceType":"stream","streamUrl":"http://127.0.0.1:9/x",)";
    // The first patch has four bad members and expects channels, its last one, so the member named
    // does not follow the order in the patch. An array entry is named by its position while its id
    // is missing or a duplicate, as in channels[1].id, and by its id otherwise, as in
    // channels.studio.format.
    const std::vector<Case> cases = {
        {R"({"udpPort":"abc","wsPort":-5,"archiveDir":123,"channels":"nope"})", "channels"},
        {R"({"udpPort":"abc"})", "udpPort"},
        {R"({"udpPort":0})", "udpPort"},
        {R"({"udpPort":70000})", "udpPort"},
        {R"({"udpPort":9263.5})", "udpPort"},
        {R"({"wsPort":-5})", "wsPort"},
        {R"({"wsPort":true})", "wsPort"},
        {R"({"udpEnabled":"yes"})", "udpEnabled"},
        {R"({"wsEnabled":1})", "wsEnabled"},
        {R"({"archiveDir":123})", "archiveDir"},
        {R"({"archiveDir":"123"})", "archiveDir"},
        {R"({"archiveDir":"/etc"})", "archiveDir"},
        {R"({"archiveDir":"/"})", "archiveDir"},
        {R"({"archiveDir":"/proc"})", "archiveDir"},
        {R"({"archiveDir":")" + data + R"("})", "archiveDir"},
        {R"({"playbackDevice":5})", "playbackDevice"},
        {R"({"controlApiToken":7})", "controlApiToken"},
        {R"({"channels":"nope"})", "channels"},
        {R"({"channels":null})", "channels"},
        {R"({"channels":5})", "channels"},
        {R"({"channels":{"studio":"nope"}})", "channels.studio"},
        {R"({"channels":[1]})", "channels[0]"},
        {R"({"channels":[{"name":"no id"}]})", "channels[0].id"},
        {R"({"channels":[{"id":"a"},{"id":"a"}]})", "channels[1].id"},
        {channel + R"("enabled":"yes"}}})", "channels.studio.enabled"},
        {channel + R"("sourceType":"vinyl"}}})", "channels.studio.sourceType"},
        {channel + R"("name":5}}})", "channels.studio.name"},
        {channel + R"("channels":3}}})", "channels.studio.channels"},
        {channel + R"("sampleRate":96000}}})", "channels.studio.sampleRate"},
        {channel + R"("sampleRate":"48000"}}})", "channels.studio.sampleRate"},
        {channel + R"("format":"flac"}}})", "channels.studio.format"},
        {channel + R"("bitrate":0}}})", "channels.studio.bitrate"},
        {channel + R"("bitrate":"fast"}}})", "channels.studio.bitrate"},
        {channel + R"("retentionDays":0}}})", "channels.studio.retentionDays"},
        {channel + R"("aes67Port":70000}}})", "channels.studio.aes67Port"},
        {channel + R"("aes67PayloadType":200}}})", "channels.studio.aes67PayloadType"},
        {channel + R"("logVideo":"no"}}})", "channels.studio.logVideo"},
        {channel + R"("streamUrl":5}}})", "channels.studio.streamUrl"},
        {channel + R"("recordingPath":"relative/folder"}}})", "channels.studio.recordingPath"},
        {R"({"channels":[{"id":"studio","format":"wav2"}]})", "channels.studio.format"},
        {R"({"alarms":"loud"})", "alarms"},
        {R"({"alarms":{"silenceThresholdDb":"loud"}})", "alarms.silenceThresholdDb"},
        {R"({"alarms":{"silenceThresholdDb":6}})", "alarms.silenceThresholdDb"},
        {R"({"alarms":{"silenceDurationSecs":0}})", "alarms.silenceDurationSecs"},
        {R"({"alarms":{"silenceDurationSecs":2.5}})", "alarms.silenceDurationSecs"},
        {R"({"alarms":{"emailEnabled":"on"}})", "alarms.emailEnabled"},
        {R"({"alarms":{"smtp":"mail.example"}})", "alarms.smtp"},
        {R"({"alarms":{"smtp":{"port":0}}})", "alarms.smtp.port"},
        {R"({"alarms":{"smtp":{"host":5}}})", "alarms.smtp.host"},
        {R"({"alarms":{"webhookEnabled":"on"}})", "alarms.webhookEnabled"},
        {R"({"alarms":{"webhookUrl":5}})", "alarms.webhookUrl"},
        {R"({"alarms":{"webhookHeaders":["X: y"]}})", "alarms.webhookHeaders"},
        {R"({"udpAllowedSenders":"everyone"})", "udpAllowedSenders"},
        // A null is no value: the program would read a default nobody asked for.
        {R"({"udpPort":null})", "udpPort"},
        {channel + R"("retentionDays":null}}})", "channels.studio.retentionDays"},
        {channel + R"("retentionDays":-3}}})", "channels.studio.retentionDays"},
        {channel + R"("retentionDays":36501}}})", "channels.studio.retentionDays"},
        // The program's own ports are nobody else's.
        {R"({"wsPort":9157})", "wsPort"},
        {R"({"udpPort":9157})", "udpPort"},
        {R"({"udpPort":9400,"wsPort":9400})", "udpPort"},
        // Every sender only when written as exactly that.
        {R"({"udpAllowedSenders":["10.1.2.3/0"]})", "udpAllowedSenders"},
        {R"({"controlApiToken":"short"})", "controlApiToken"},
        // A channel names its source.
        {R"({"channels":{"studio":{"streamUrl":"http://127.0.0.1:9/x"}}})", "channels.studio.sourceType"},
        {R"({"channels":[{"id":"studio","streamUrl":"http://127.0.0.1:9/x"}]})", "channels.studio.sourceType"},
    };
    for (const Case& c : cases) {
        const HttpReply reply = local.post("/api/settings", c.patch);
        EXPECT_EQ(reply.status, 400) << c.patch;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The colon and space keep a parent from passing for its child: "channels: " does
        // not match a text that begins with "channels.studio: ".
        EXPECT_EQ(reply.errorText().rfind(c.field + ": ", 0), 0u) << c.patch << " -> " << reply.errorText();
        EXPECT_EQ(kit::readFile(data + "/settings.json"), file) << c.patch;
        // Disk and engine are checked apart, because a patch could be kept out of the file and
        // still reach the running channels, or the other way round.
        EXPECT_EQ(runningChannels(local), running) << c.patch;
    }
    // These three repeat cases from the table to fix the wording after the field name: the allowed
    // range, the rejected value in quotes, and the system folder it falls under.
    EXPECT_EQ(local.post("/api/settings", R"({"udpPort":"abc"})").errorText(),
              "udpPort: a whole number from 1 to 65535 is expected");
    EXPECT_EQ(local.post("/api/settings", R"({"archiveDir":"123"})").errorText(),
              "archiveDir: '123' is not an absolute path");
    EXPECT_EQ(local.post("/api/settings", R"({"archiveDir":"/etc"})").errorText(),
              "archiveDir: '/etc' is the system folder /etc");

    // What the settings page sends back is still taken: the effective archive folder it was
    // shown, members left out for defaults, numbers and the channel list as an array.
    const std::string page = R"({"archiveDir":")" + data + R"(/archive","udpPort":9300,
        "channels":[{"id":"studio","name":"Studio","sourceType":"stream","streamUrl":"http://127.0.0.1:9/never",
                     "channels":1,"sampleRate":44100,"format":"ogg","bitrate":128,"retentionDays":7},
                    {"id":"news","name":"News","sourceType":"stream","streamUrl":"http://127.0.0.1:9/never"}],
        "alarms":{"silenceThresholdDb":-50.5,"silenceDurationSecs":20,"smtp":{"host":"mail","port":25}}})";
    // Some values lie close to refused ones: the data folder is refused but its archive subfolder
    // is taken, and a threshold of -50.5 is fine where a duration of 2.5 was not.
    const HttpReply taken = local.post("/api/settings", page);
    EXPECT_EQ(taken.status, 200) << taken.body;
    // The page names both channels, so the ids equal the baseline although studio changes from
    // pcm16 to ogg.
    EXPECT_EQ(runningChannels(local), running);
}

} // namespace
