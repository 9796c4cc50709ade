// The built program starting sixty-four sound-card channels at once, ten times, while one busy
// process per core keeps the machine loaded: each run opens every channel (the writer threads
// already watch while later channels still start), none crashes, and every channel records.
#include "kit/BusyMachine.h"
#include "kit/LoggerInstance.h"
#include "kit/Prerequisite.h"
#include "kit/SoundCardProgram.h"
#include "kit/Wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

using namespace std::chrono_literals;

namespace {

constexpr int channelCount = 64;

class SoundCardStartSlow : public kit::SoundCardProgram {
protected:
    std::string manyChannels() const
    {
        std::string channels;
        for (int i = 0; i < channelCount; ++i)
            channels += std::string(i ? "," : "") + "\"c" + std::to_string(i)
                + R"(": {"sourceType": "soundcard", "deviceName": "Studio Feed A", "format": "pcm16"})";
        return R"({"archiveDir": ")" + archive() + R"(", "channels": {)" + channels + "}}";
    }

    void writeAllRecording() const
    {
        std::string entries;
        for (int i = 0; i < channelCount; ++i)
            entries += std::string(i ? "," : "") + R"({"channelId":"c)" + std::to_string(i)
                + R"(","deviceName":"Studio Feed A","channels":2,"sampleRate":48000,"bitDepth":16})";
        std::filesystem::create_directories(kit::LoggerInstance::dataFolder(root()));
        kit::writeFile(statePath(), R"({"recording":[)" + entries + "]}");
    }

    // The bytes of a channel's WAV segments.
    std::uintmax_t recorded(int channel) const
    {
        std::uintmax_t bytes = 0;
        std::error_code error;
        const std::string folder = archive() + "/c" + std::to_string(channel);
        if (std::filesystem::is_directory(folder, error))
            for (const auto& e : std::filesystem::recursive_directory_iterator(folder, error))
                if (e.path().extension() == ".wav")
                    bytes += e.file_size(error);
        return bytes;
    }
};

TEST_F(SoundCardStartSlow, SixtyFourChannelsStartTenTimesBesideABusyMachine)
{
    ASSERT_GE(loadStudioSource(), 0);
    kit::PipeFeeder feeder(studioFifo(), 2, 48000, kit::PipeFeeder::constant(0.25f));
    kit::BusyMachine busy(1, 20min);
    if (!busy.ready())
        KIT_MISSING_PREREQUISITE(busy.whyNot());
    kit::LoggerInstance logger(root(), manyChannels(), {}, pulse.clientEnv());
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        std::filesystem::remove_all(archive());
        writeAllRecording();
        logger.start();
        ASSERT_TRUE(logger.waitReady(60s)) << logger.output();
        // A second of audio in every channel's file, however long a loaded machine takes to
        // open sixty-four streams.
        const std::uintmax_t aSecond = 44 + 48000 * 2 * 2;
        const bool all = kit::waitUntil(
            [&] {
                for (int i = 0; i < channelCount; ++i)
                    if (recorded(i) < aSecond)
                        return false;
                return true;
            },
            120s, 200ms);
        std::string missing;
        for (int i = 0; i < channelCount; ++i)
            if (recorded(i) < aSecond)
                missing += " c" + std::to_string(i);
        EXPECT_TRUE(all) << "not recording:" << missing;
        EXPECT_TRUE(logger.process().running()) << logger.output();
        logger.process().signal(SIGTERM);
        ASSERT_EQ(logger.process().wait(60s), 0) << logger.output();
    }
}

} // namespace
