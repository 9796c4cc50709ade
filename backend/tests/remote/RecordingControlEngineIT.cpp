// Recording control through the web port against a running channel of the engine, whose
// audio back end is the test kit's fake one offering the configured input device.
#include "core/AlarmNotifier.h"
#include "core/EventBus.h"
#include "engine/AudioEngine.h"
#include "kit/FakeAudio.h"
#include "kit/HttpTestClient.h"
#include "kit/WebTestServer.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The device name must be the one SetUp adds to the fake sound system, or the channel could not
// open it.
const char* kSettings = R"({"channels":[{"id":"ch1","name":"Studio","sourceType":"soundcard",
    "deviceName":"Fake Input","channels":2,"sampleRate":48000}]})";

// Gives a test a server whose engine already runs ch1, though it is not recording. Nothing paces
// the fake card here: it stays mute until a test delivers a block, which the test of the mute card
// relies on.
class RecordingControlEngineIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        audio->addDevice({"Fake Input", 2, 0, 48000});
        audio->addDevice({"Fake Output", 0, 2, 48000});
        WebTestServer::Options options;
        options.settingsJson = kSettings;
        options.makeEngine = WebTestServer::engineOn(audio);
        server = std::make_unique<WebTestServer>(options);
        server->engine()->applySettings();
        const auto status = server->engine()->getStatus();
        // Checked with ASSERT because `at` on the next line throws for a missing channel.
        ASSERT_TRUE(status.count("ch1"));
        ASSERT_EQ(status.at("ch1").error, "");
        client = std::make_unique<HttpTestClient>(server->port());
    }

    // Members are destroyed in reverse order: first the client, then the server with its engine,
    // and the sound system last.
    std::shared_ptr<FakeAudio> audio = FakeAudio::create();
    std::unique_ptr<WebTestServer> server;
    std::unique_ptr<HttpTestClient> client;
};

TEST_F(RecordingControlEngineIT, StartStopAndTheirRefusals)
{
    EXPECT_EQ(client->post("/api/recording/start", R"({"channelId":"ch1"})").body, "{\"ok\":true}");
    // A second start is refused with 500 and must not disturb the recording under way, which the
    // engine confirms below.
    const HttpReply again = client->post("/api/recording/start", R"({"channelId":"ch1"})");
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(again.errorText(), "Channel is already recording");
    EXPECT_TRUE(server->engine()->isRecording("ch1"));

    EXPECT_EQ(client->post("/api/recording/stop", R"({"channelId":"ch1"})").body, "{\"ok\":true}");
    const HttpReply stopAgain = client->post("/api/recording/stop", R"({"channelId":"ch1"})");
    EXPECT_EQ(stopAgain.status, 500);
    EXPECT_EQ(stopAgain.errorText(), "Channel is not recording");
    // An id the engine does not know gets its own text, so a caller can tell it from a channel
    // that is merely not recording.
    const HttpReply unknown = client->post("/api/recording/stop", R"({"channelId":"nosuch"})");
    EXPECT_EQ(unknown.errorText(), "Channel is not found");
    EXPECT_FALSE(server->engine()->isRecording("ch1"));
}

TEST_F(RecordingControlEngineIT, StateListsTheRunningChannel)
{
    const auto msNow = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    // The two readings bracket the start request. `recordingSince` must lie between them, ends
    // included, since a quick start can fall into the same millisecond.
    const auto before = msNow();
    ASSERT_EQ(client->post("/api/recording/start", R"({"channelId":"ch1"})").status, 200);
    const auto after = msNow();
    const auto state = client->get("/api/recording/state").json();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->has("ch1"));
    const auto ch1 = state->getObject("ch1");
    EXPECT_EQ(ch1->getValue<std::string>("channelId"), "ch1");
    EXPECT_TRUE(ch1->getValue<bool>("recording"));
    EXPECT_EQ(ch1->getValue<int>("channels"), 2);
    EXPECT_EQ(ch1->getValue<int>("sampleRate"), 48000);
    EXPECT_EQ(ch1->getValue<std::string>("deviceName"), "Fake Input");
    EXPECT_EQ(ch1->getValue<std::string>("error"), "");
    EXPECT_EQ(ch1->getValue<std::string>("source"), "Fake Input");
    EXPECT_EQ(ch1->getValue<std::string>("formatChange"), "") << "a sound card sends the format it was opened at";
    const auto since = ch1->getValue<Poco::Int64>("recordingSince");
    EXPECT_TRUE(since >= before && since <= after) << since << " not within " << before << ".." << after;
    // Their values depend on the audio and the moment, so only their presence is checked.
    for (const char* key : {"hasVideo", "peak", "rms", "paddedSeconds", "droppedSeconds"})
        EXPECT_TRUE(ch1->has(key)) << key;
    EXPECT_FALSE(ch1->has("bitDepth"));
    // The member has to be there and hold null; a missing `alarm` would not do.
    ASSERT_TRUE(ch1->has("alarm"));
    EXPECT_TRUE(ch1->isNull("alarm")) << "a channel without a raised alarm";
}

// A card that delivers nothing for over a second while it runs says so wherever a stream's
// problem shows: the channel's state, the status and a "channelError" event; its first block
// clears all three. The state counts the seconds padded and dropped since the start.
TEST_F(RecordingControlEngineIT, ACardWithoutAudioShowsItsProblemUntilTheFirstBlock)
{
    HttpTestRequest request;
    request.target = "/api/events/stream";
    // The event stream is opened before recording starts, so that the error event finds a
    // listener.
    HttpStreamReader stream(*client, request);
    ASSERT_EQ(client->post("/api/recording/start", R"({"channelId":"ch1"})").status, 200);
    const std::string problem = "No audio from Fake Input: nothing delivered for over a second";
    // The event is compared as text, with the members in alphabetical order and the blank line
    // that ends a server-sent event. The card is given no audio here, so the problem arises by
    // itself after more than a second; five seconds leave room for that.
    EXPECT_TRUE(stream.waitFor("data: {\"channelId\":\"ch1\",\"error\":\"" + problem
                                   + "\",\"type\":\"channelError\"}\n\n",
                               5000ms));
    const auto state = client->get("/api/recording/state").json();
    ASSERT_TRUE(state && state->has("ch1"));
    const auto ch1 = state->getObject("ch1");
    EXPECT_EQ(ch1->getValue<std::string>("error"), problem);
    EXPECT_TRUE(ch1->getValue<bool>("recording"));
    EXPECT_EQ(ch1->getValue<double>("paddedSeconds"), 0.0) << "late audio is not padded";
    EXPECT_EQ(ch1->getValue<double>("droppedSeconds"), 0.0);
    const auto status = client->get("/api/status").json();
    ASSERT_TRUE(status && status->has("channelErrors")) << client->get("/api/status").body;
    EXPECT_EQ(status->getObject("channelErrors")->getValue<std::string>("ch1"), problem);

    // One block of 480 frames, 10 ms at 48000 Hz, is enough to end the problem.
    ASSERT_TRUE(audio->deliver("vexmora.logger.ch1", 480, 0.25f));
    // The clear is the same kind of event with an empty error, not a type of its own.
    EXPECT_TRUE(stream.waitFor("data: {\"channelId\":\"ch1\",\"error\":\"\",\"type\":\"channelError\"}\n\n",
                               3000ms));
    EXPECT_EQ(client->get("/api/recording/state").json()->getObject("ch1")->getValue<std::string>("error"), "");
    // With no channel in trouble the status drops the whole `channelErrors` member instead of
    // leaving an empty one.
    EXPECT_FALSE(client->get("/api/status").json()->has("channelErrors"));
}

// The alarm a channel's state shows is the one the alarm notifier was last given: raised with
// its time, then cleared with the time of the clear, as the mails and webhooks tell it.
TEST_F(RecordingControlEngineIT, TheStatesAlarmIsTheNotifiersLastWord)
{
    // Fetches the state anew on each call and returns the whole object of ch1, so the alarm and
    // the time of its clear can be read from one answer.
    const auto alarmOf = [&] { return client->get("/api/recording/state").json()->getObject("ch1"); };
    EXPECT_TRUE(alarmOf()->isNull("alarm"));
    EXPECT_TRUE(alarmOf()->isNull("alarmClearedAt")) << "never raised";
    AlarmEvent event;
    event.channelId = "ch1";
    event.alarmType = "silence";
    event.active = true;
    event.details = "Silence detected (< -45 dBFS for > 10 seconds)";
    // An invented time in milliseconds. The state must repeat it as `since`, which it could not do
    // if it read the clock itself.
    event.timestamp = 1'800'000'000'000;
    // The state is asked for right after this call, so the notifier must have recorded the alarm
    // by the time it returns.
    server->alarmNotifier()->notify(event);
    const auto raised = alarmOf();
    ASSERT_FALSE(raised->isNull("alarm")) << client->get("/api/recording/state").body;
    EXPECT_EQ(raised->getObject("alarm")->getValue<Poco::Int64>("since"), event.timestamp);
    EXPECT_EQ(raised->getObject("alarm")->getValue<std::string>("details"), event.details);
    EXPECT_TRUE(raised->isNull("alarmClearedAt"));
    // The clear is the same event, now inactive and 12 seconds later. `alarmClearedAt` must
    // therefore be 1800000012000, the time of the clear and not that of the raise.
    event.active = false;
    event.timestamp += 12'000;
    server->alarmNotifier()->notify(event);
    const auto cleared = alarmOf();
    EXPECT_TRUE(cleared->isNull("alarm"));
    EXPECT_EQ(cleared->getValue<Poco::Int64>("alarmClearedAt"), event.timestamp);
    // A channel that writes its segments has no write problem and no audio missing.
    EXPECT_EQ(cleared->getValue<std::string>("writeProblem"), "");
    EXPECT_EQ(cleared->getValue<double>("missingInSegmentSeconds"), 0.0);
}

// The state answer is shared between requests until the engine's status changes: each switch
// shows in the very next answer, and the answers in between are the same text.
TEST_F(RecordingControlEngineIT, TheStateFollowsEverySwitchAtOnce)
{
    const auto recording = [&] {
        return client->get("/api/recording/state").json()->getObject("ch1")->getValue<bool>("recording");
    };
    // Each switch is followed at once by a request. An answer kept from before the switch would
    // show the old value, and twenty rounds give such a slip many chances to appear.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(client->post("/api/recording/start", R"({"channelId":"ch1"})").status, 200);
        EXPECT_TRUE(recording()) << i;
        ASSERT_EQ(client->post("/api/recording/stop", R"({"channelId":"ch1"})").status, 200);
        EXPECT_FALSE(recording()) << i;
    }
    // Shared, the handler still stands behind the gates: a page of another site is refused.
    const HttpReply foreign =
        client->post("/api/status", "{}", "application/json", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.errorText(), "cross-origin request refused");
}

TEST_F(RecordingControlEngineIT, LoudnessResetNeedsARunningChannelOnly)
{
    // ch1 runs but is not recording, and the reset is accepted all the same; only the unknown id
    // is refused, although its error text speaks of recording.
    EXPECT_EQ(client->post("/api/recording/loudness/reset", R"({"channelId":"ch1"})").body, "{\"ok\":true}");
    const HttpReply unknown = client->post("/api/recording/loudness/reset", R"({"channelId":"nosuch"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.errorText(), "Channel is not recording");
}

TEST_F(RecordingControlEngineIT, StreamCarriesTheStateEvents)
{
    HttpTestRequest request;
    request.target = "/api/events/stream";
    HttpStreamReader stream(*client, request);
    // The subscription is made on the server's side some time after the request, and a start
    // before it would publish its event to nobody. The wait ends after 3 seconds at the latest; if
    // nobody has subscribed by then, the checks below fail instead of the loop hanging.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (server->eventBus()->subscriberCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(client->post("/api/recording/start", R"({"channelId":"ch1"})").status, 200);
    ASSERT_EQ(client->post("/api/recording/stop", R"({"channelId":"ch1"})").status, 200);
    // The exact text of both events is expected, first the one with true and then the one with
    // false.
    EXPECT_TRUE(stream.waitFor("data: {\"channelId\":\"ch1\",\"recording\":true,\"type\":\"state\"}\n\n", 20s));
    EXPECT_TRUE(stream.waitFor("data: {\"channelId\":\"ch1\",\"recording\":false,\"type\":\"state\"}\n\n", 20s));
}

TEST_F(RecordingControlEngineIT, DeviceListsFollowTheType)
{
    // Returns the names in the order of the answer, each closed by a semicolon, so that two lists
    // can be compared as text and "Fake Input;" cannot match a longer name. On the way it checks
    // that each device has its five members.
    const auto names = [&](const std::string& target) {
        const HttpReply reply = client->get(target);
        EXPECT_EQ(reply.status, 200) << target;
        std::string out;
        Poco::JSON::Parser parser;
        for (const auto& item : *parser.parse(reply.body).extract<Poco::JSON::Array::Ptr>()) {
            const auto device = item.extract<Poco::JSON::Object::Ptr>();
            for (const char* key : {"id", "inputChannels", "name", "outputChannels", "preferredSampleRate"})
                EXPECT_TRUE(device->has(key)) << key;
            out += device->getValue<std::string>("name") + ";";
        }
        return out;
    };
    const std::string inputs = names("/api/devices");
    const std::string outputs = names("/api/devices?type=output");
    EXPECT_NE(inputs.find("Fake Input;"), std::string::npos);
    // Input is what a request without a type gets, and `playback` is another word for `output`.
    // The parameter's name may be in either case but its value may not: `OUTPUT` is not recognised
    // and falls back to the inputs.
    EXPECT_EQ(names("/api/devices?type=input"), inputs);
    EXPECT_EQ(names("/api/devices?type=playback"), outputs);
    EXPECT_EQ(names("/api/devices?TYPE=output"), outputs);
    EXPECT_EQ(names("/api/devices?type=OUTPUT"), inputs);
}

} // namespace
