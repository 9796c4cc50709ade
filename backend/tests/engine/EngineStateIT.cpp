// recording_state.json on a real data folder: its text, its atomic rewrite, its freeze at
// shutdown and the resume of an engine started over the same folder.
#include "kit/EngineEventLog.h"
#include "kit/LogCapture.h"
#include "kit/EngineTestEnv.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>

using Poco::Message;

namespace {

// Each test drives a whole AudioEngine over a data folder of its own and reads back what it left:
// the text of the state file, the captured log and the events on the bus. The fixture writes the
// settings first. A test then either switches recordings on a running engine, or plants a state
// file and lets a new engine resume from it. Most tests call applySettings before
// resumeRecordings, so the channels are known and opened first; one leaves it out on purpose. The
// file records what ought to be recording, which can differ from what isRecording reports.
const std::string kChannels = R"({"channels":[
    {"id":"ch1","deviceName":"usb"},
    {"id":"ch2","deviceName":"studio","format":"pcm16"},
    {"id":"ch3","deviceName":"usb","enabled":false}]})";

class EngineStateIT : public ::testing::Test {
protected:
    // The settings name a device by a piece of its name in any letter case: "usb" finds
    // "Microphone (USB Audio CODEC)" and "studio" finds "Line In (Studio Card)". A new device
    // whose name holds either word could change which one a channel opens.
    void SetUp() override
    {
        env.audio->addDevice({"Microphone (USB Audio CODEC)", 2});
        env.audio->addDevice({"Line In (Studio Card)", 1});
        env.writeSettingsFile(kChannels);
    }

    std::string statePath() const { return env.dataFolder() + "/recording_state.json"; }
    std::string state() const { return EngineTestEnv::readFile(statePath()); }
    // The temporary stream closes at the end of the statement, so the whole text is on disk before
    // an engine reads it. Earlier content is replaced, not appended to.
    void writeState(const std::string& text) const { std::ofstream(statePath()) << text; }

    EngineTestEnv env;
    // The capture lives as long as the fixture, while the engines are locals of the test bodies,
    // so what an engine logs while it is destroyed is still captured.
    kit::LogCapture log{{"AudioEngine"}};
};

TEST_F(EngineStateIT, TheFileListsTheRecordingChannelsByIdWithSortedKeys)
{
    auto engine = env.makeEngine();
    ASSERT_EQ(engine->recordingStatePath(), statePath());
    engine->applySettings();
    // ch2 starts first yet must come second in the file, which shows that the list is ordered by
    // id and not by start. Both calls ask for 24 bits, but the "pcm16" format of ch2 wins, so its
    // entry says 16.
    ASSERT_TRUE(engine->startRecording("ch2", "", 2, 48000, 24));
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    EXPECT_EQ(state(), "{\n"
                       "  \"recording\": [\n"
                       "    {\n"
                       "      \"bitDepth\": 24,\n"
                       "      \"channelId\": \"ch1\",\n"
                       "      \"channels\": 2,\n"
                       "      \"deviceName\": \"usb\",\n"
                       "      \"sampleRate\": 48000\n"
                       "    },\n"
                       "    {\n"
                       "      \"bitDepth\": 16,\n"
                       "      \"channelId\": \"ch2\",\n"
                       "      \"channels\": 2,\n"
                       "      \"deviceName\": \"studio\",\n"
                       "      \"sampleRate\": 48000\n"
                       "    }\n"
                       "  ]\n"
                       "}");
}

TEST_F(EngineStateIT, EverySwitchReplacesTheFileAsAWhole)
{
    auto engine = env.makeEngine();
    engine->applySettings();
    // The old file still exists while its replacement is written beside it, so the two cannot
    // share an inode number; a rewrite in place would keep the number. Zero stands for a missing
    // file.
    auto inode = [&] {
        struct stat st {};
        return ::stat(statePath().c_str(), &st) == 0 ? st.st_ino : 0;
    };
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    const auto first = inode();
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(engine->stopRecording("ch1"));
    const auto second = inode();
    // A new file renamed over the old one, never the old one rewritten in place.
    EXPECT_NE(second, first);
    // An empty list is written with a blank line between its brackets, and the file stays in place
    // instead of being deleted when the last recording stops.
    EXPECT_EQ(state(), "{\n  \"recording\": [\n\n  ]\n}");
    EXPECT_FALSE(Poco::File(statePath() + ".tmp").exists());

    // A failed switch leaves the file alone.
    EXPECT_FALSE(engine->stopRecording("ch1"));
    EXPECT_EQ(inode(), second);
}

TEST_F(EngineStateIT, AnEngineRestartedAfterShutdownResumesExactlyWhatRecorded)
{
    {
        auto engine = env.makeEngine();
        engine->applySettings();
        ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
        ASSERT_TRUE(engine->startRecording("ch2", "", 2, 48000, 24));
        ASSERT_TRUE(engine->stopRecording("ch2"));
        // Taken after ch2 was switched off but before the shutdown. If stopAll saved its own
        // stops, the file would end up with an empty list and the next engine would have nothing
        // to resume.
        const std::string before = state();
        engine->stopAll();
        EXPECT_FALSE(engine->isRecording("ch1"));
        EXPECT_EQ(state(), before);
    }
    ASSERT_NE(state().find("\"ch1\""), std::string::npos);
    ASSERT_EQ(state().find("\"ch2\""), std::string::npos);

    auto engine = env.makeEngine();
    engine->migrateArchiveLayout();
    engine->applySettings();
    // Subscribed only after applySettings, so the single event expected below can come from the
    // resume alone.
    EngineEventLog events(env.bus);
    engine->resumeRecordings();
    EXPECT_TRUE(engine->isRecording("ch1"));
    EXPECT_FALSE(engine->isRecording("ch2"));
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Resuming 1 recording(s) from previous run"), 1);
    EXPECT_EQ(events.take(), std::vector<std::string>{R"({"channelId":"ch1","recording":true,"type":"state"})"});
    EXPECT_EQ(engine->recordingStateProblem(), "");
    EXPECT_FALSE(Poco::File(statePath() + ".corrupt").exists());
}

TEST_F(EngineStateIT, AnEntryWithOnlyAnIdResumesAChannelThatDidNotRun)
{
    // Only the first of the four entries is usable: the second is no object, the third has an
    // empty id and the fourth has none. Hence the count of 1 in the log.
    writeState(R"({"recording":[{"channelId":"ch1"},"junk",{"channelId":""},{"deviceName":"x"}]})");
    auto engine = env.makeEngine();
    engine->resumeRecordings(); // no settings run before: the resume opens the channel itself
    EXPECT_TRUE(engine->isRecording("ch1"));
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Resuming 1 recording(s) from previous run"), 1);
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Recording started for channel: ch1"), 1);
    // The planted text has no space after the colon, so finding one here proves that the resume
    // wrote the file anew.
    EXPECT_NE(state().find("\"channelId\": \"ch1\""), std::string::npos);
}

TEST_F(EngineStateIT, RemovedAndDisabledChannelsAreNotResumedAndLeaveTheFile)
{
    // "gone" is missing from the settings and ch3 is there but disabled. The first earns a
    // warning, the second only an information line, since disabling a channel is a deliberate
    // setting.
    writeState(R"({"recording":[{"channelId":"gone"},{"channelId":"ch3"}]})");
    auto engine = env.makeEngine();
    engine->applySettings();
    engine->resumeRecordings();
    EXPECT_EQ(log.countExact(Message::PRIO_WARNING, "Not resuming 'gone': no such channel in the current settings"), 1);
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Not resuming 'ch3': channel is disabled"), 1);
    EXPECT_EQ(state(), "{\n  \"recording\": [\n\n  ]\n}");
    EXPECT_TRUE(engine->getStatus().count("ch3") == 0);
}

// A damaged file is kept aside for the operator, says so in the status and the log, and
// resumes exactly the entries that can still be read: never a guess at one that cannot.
TEST_F(EngineStateIT, ADamagedFileIsKeptAsideAndResumesWhatCanBeRead)
{
    // A sound file to cut at chosen places. The first 40 characters end inside the key "channelId"
    // of the first entry, so no id can be read. A cut three characters into "ch2" leaves the first
    // entry whole, so only ch1 resumes.
    const std::string sound = R"({"recording": [{"bitDepth": 24, "channelId": "ch1", "channels": 2,)"
                              R"( "deviceName": "usb", "sampleRate": 48000}, {"bitDepth": 16,)"
                              R"( "channelId": "ch2", "channels": 1, "deviceName": "studio"}]})";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> resumed;
        const char* damage; // in the problem text
    };
    // An entry counts once it is complete and its id is a text. In the device name case, braces
    // and an escaped quote inside a string must not be taken for the end of an entry, and ch2 is
    // lost although its id is readable, because its entry never closes. Wrong types in other
    // members do not cost ch1 or ch2 their resume, while the ids 2 and ["ch3"] are dropped.
    const std::vector<Case> cases = {
        {"empty", "", {}, "the file is empty"},
        {"blank", " \n", {}, "the file is empty"},
        {"cut in the second entry", sound.substr(0, sound.find("\"ch2\"") + 3), {"ch1"}, "not valid JSON"},
        {"cut after the first entry", sound.substr(0, sound.find("}") + 1), {"ch1"}, "not valid JSON"},
        {"cut inside a device name that holds braces",
         R"({"recording": [{"channelId": "ch1", "deviceName": "u}s\"{b"}, {"channelId": "ch2", "deviceName": "stu)",
         {"ch1"},
         "not valid JSON"},
        {"cut in the first entry", sound.substr(0, 40), {}, "not valid JSON"},
        {"not JSON", "\x01\xff not json", {}, "not valid JSON"},
        {"a list for a root", R"([{"channelId": "ch1"}])", {}, "its root is not an object"},
        {"an object for the list", R"({"recording": {"channelId": "ch1"}})", {}, "no \"recording\" list"},
        {"no list", R"({"other": []})", {}, "no \"recording\" list"},
        {"members of the wrong type",
         R"({"recording": [{"channelId": "ch1", "channels": "two", "deviceName": 7}, "junk", {"channelId": 2},)"
         R"( {"channelId": "ch2", "sampleRate": 44100.5}, {"channelId": ["ch3"]}]})",
         {"ch1", "ch2"},
         "entry 1 (ch1): \"deviceName\" is not a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The cases share one folder, so the log and the kept copy of the previous case must go,
        // or the checks below could pass on old results.
        std::remove((statePath() + ".corrupt").c_str());
        writeState(c.text);
        auto engine = env.makeEngine();
        engine->applySettings();
        engine->resumeRecordings();

        for (const char* id : {"ch1", "ch2"}) {
            const bool wanted = std::find(c.resumed.begin(), c.resumed.end(), id) != c.resumed.end();
            EXPECT_EQ(engine->isRecording(id), wanted) << id;
            // A state file that is absent counts as not listing the channel, so the check also
            // holds when nothing was resumed.
            EXPECT_EQ(Poco::File(statePath()).exists() && state().find(id) != std::string::npos, wanted) << id;
        }
        EXPECT_EQ(EngineTestEnv::readFile(statePath() + ".corrupt"), c.text) << "the damaged file is kept as it was";
        const std::string problem = engine->recordingStateProblem();
        EXPECT_NE(problem.find(c.damage), std::string::npos) << problem;
        EXPECT_NE(problem.find(statePath() + ".corrupt"), std::string::npos) << problem;
        // The problem text gives the number of readable entries, for example "2 recording(s) could
        // be read" for the case with wrong types, or says outright that there are none.
        EXPECT_NE(problem.find(c.resumed.empty() ? std::string("no recording can be resumed")
                                                 : std::to_string(c.resumed.size()) + " recording(s) could be read"),
                  std::string::npos)
            << problem;
        const auto warned = log.matching("Could not read recording state: " + statePath() + " is damaged: ");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].priority, Message::PRIO_WARNING);
        EXPECT_NE(warned[0].text.find(c.damage), std::string::npos) << warned[0].text;
        EXPECT_NE(warned[0].text.find(" -- kept as " + statePath() + ".corrupt"), std::string::npos) << warned[0].text;
    }
}

TEST_F(EngineStateIT, AFolderThatCannotBeWrittenWarnsAndRecordingGoesOn)
{
    // The settings live below a regular file: nothing can be created there (also as root).
    const std::string blocker = env.root() + "/blocker";
    std::ofstream(blocker) << "x";
    SettingsStore store(blocker + "/settings.json");
    auto engine = std::make_unique<AudioEngine>(&env.bus, &store, nullptr, env.seams());
    engine->applySettings();
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    EXPECT_TRUE(engine->isRecording("ch1"));
    ASSERT_TRUE(engine->stopRecording("ch1"));
    // One warning for the start and one for the stop: each switch tries to save the state, and a
    // failed save does not make the switch itself fail.
    EXPECT_EQ(log.count("Failed to persist recording state: "), 2);
}

// A channel whose source is not ready at boot keeps its place in the file, and records as
// soon as the engine's own retry finds the source.
TEST_F(EngineStateIT, AFailedResumeStaysInTheFileAndRecordsWhenTheSourceAppears)
{
    // The channel that will fail is listed first, so ch1 resumes only if one failure does not end
    // the whole resume.
    writeState(R"({"recording":[{"channelId":"late"},{"channelId":"ch1"}]})");
    env.setChannels(R"([{"id":"ch1","deviceName":"usb"},{"id":"late","deviceName":"late interface"}])");
    AudioEngine::Seams seams = env.seams();
    seams.timings.openRetryInterval = std::chrono::milliseconds(50);
    auto engine = env.makeEngine(seams);
    EngineEventLog events(env.bus);
    engine->applySettings();
    engine->resumeRecordings();

    EXPECT_TRUE(engine->isRecording("ch1"));
    EXPECT_FALSE(engine->isRecording("late"));
    EXPECT_EQ(log.count("Could not resume recording for channel late: Configured input device 'late "
                                  "interface' not found."),
              1);
    EXPECT_NE(state().find("\"late\""), std::string::npos);
    EXPECT_NE(state().find("\"ch1\""), std::string::npos);
    // Drops the events of the resume, so the list compared below holds only what the retry
    // published.
    events.take();

    env.audio->addDevice({"Late Interface (USB)", 2});
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return engine->isRecording("late"); }));
    // The order matters to clients: the error is cleared before the channel is reported as
    // recording.
    EXPECT_EQ(events.take(), (std::vector<std::string>{
                                 R"({"channelId":"late","error":"","type":"channelError"})",
                                 R"({"channelId":"late","recording":true,"type":"state"})",
                             }));
    EXPECT_NE(state().find("\"late\""), std::string::npos);
}

TEST_F(EngineStateIT, StoppingARecordingThatWaitsForItsSourceCancelsIt)
{
    writeState(R"({"recording":[{"channelId":"late"}]})");
    env.setChannels(R"([{"id":"late","deviceName":"late interface"}])");
    auto engine = env.makeEngine();
    engine->applySettings();
    engine->resumeRecordings();
    ASSERT_NE(state().find("\"late\""), std::string::npos);

    std::string error;
    // The stop succeeds although the channel never recorded, because there is a pending resume to
    // cancel. The second call finds nothing left to cancel and fails with an error text.
    EXPECT_TRUE(engine->stopRecording("late", &error));
    EXPECT_EQ(state(), "{\n  \"recording\": [\n\n  ]\n}");
    EXPECT_FALSE(engine->stopRecording("late", &error));
    EXPECT_EQ(error, "Channel is not found");

    // With the source now present and the settings applied again, a resume that was merely hidden
    // from the file would start recording here.
    env.audio->addDevice({"Late Interface", 2});
    engine->applySettings();
    EXPECT_FALSE(engine->isRecording("late"));
}

} // namespace
