// The per-channel writer thread: takes the captured blocks off the queue and, while the
// channel records, writes them into one segment under the channel's archive root
// (<root>/<YYYY-MM-DD>/<HH-MM-SS>.<ext>) that stays open until recording is switched off.
#include "engine/AudioEngine.h"

#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "engine/ChannelMeter.h"
#include "engine/ChannelRecorder.h"
#include "platform/AtomicFile.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <chrono>
#include <cstdio>

namespace {

std::int64_t toTicks(std::chrono::milliseconds ms)
{
    return ms.count() * (Clock::ticksPerSecond / 1000);
}

// A clock that went back pulls the reference with it, so no throttle blocks for long.
std::int64_t elapsedSince(std::int64_t& reference, std::int64_t now)
{
    if (now < reference)
        reference = now;
    return now - reference;
}

std::string datePart(const LocalDateTime& t)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
    return text;
}

std::string timePart(const LocalDateTime& t)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d-%02d-%02d", t.hour, t.minute, t.second);
    return text;
}

} // namespace

void AudioEngine::_writerThread(RecorderPtr owner)
{
    ChannelRecorder& rec = *owner;
    const std::string logId = escapeForLog(rec.channelId);
    const Clock& clock = *seams.clock;
    const std::int64_t openInterval = toTicks(seams.timings.segmentOpenInterval);
    const std::int64_t pollInterval = toTicks(seams.timings.problemPollInterval);

    std::unique_ptr<AudioWriter> writer;
    std::string segmentPath;
    unsigned openAttempts = 0;
    bool writeFailing = false;
    std::int64_t lastOpenAttempt = clock.nowTicks() - 10 * Clock::ticksPerSecond;
    std::int64_t lastProblemPoll = clock.nowTicks();
    std::string lastProblem;
    std::int64_t lastChunkTime = clock.nowTicks();
    ChannelMeter meter(rec, eventBus, settings, alarmNotifier, lastChunkTime);

    // A new segment named after `now`; null when it cannot be opened. Never overwrites.
    auto openSegment = [&](std::int64_t now) -> std::unique_ptr<AudioWriter> {
        const std::string root = settings->channelArchiveRoot(rec.channelId);
        SegmentWriterChoice choice = seams.segmentWriters(rec.configured.format);
        try {
            const LocalDateTime local = clock.toLocal(now);
            Poco::Path dir(root);
            dir.makeDirectory();
            dir.pushDirectory(datePart(local));
            segmentPath = Poco::Path(dir, timePart(local) + "." + choice.extension).toString();
        } catch (const Poco::Exception& e) {
            LOG_ERROR(logger, "Cannot build segment path under '" + escapeForLog(root) + "': " + e.displayText());
            segmentPath.clear();
            return nullptr;
        }
        if (!choice.writer || Poco::File(segmentPath).exists())
            return nullptr;
        std::string error;
        if (!platform::makeDirectories(Poco::Path(segmentPath).parent().toString(), &error)) {
            LOG_DEBUG(logger, "Channel " + logId + ": " + error);
            return nullptr;
        }
        if (!choice.writer->open(segmentPath, static_cast<std::uint16_t>(rec.channels.load()),
                                 static_cast<std::uint32_t>(rec.sampleRate.load()),
                                 static_cast<std::uint16_t>(rec.configured.bitDepth),
                                 static_cast<std::uint32_t>(rec.configured.bitrateKbps)))
            return nullptr;
        return std::move(choice.writer);
    };

    try {
        while (rec.running) {
            std::vector<float> block;
            {
                std::unique_lock<std::mutex> lock(rec.queueMutex);
                rec.queueCv.wait_for(lock, seams.timings.blockWait, [&] { return !rec.queue.empty() || !rec.running; });
                if (!rec.queue.empty()) {
                    block = std::move(rec.queue.front());
                    rec.queue.pop_front();
                }
            }
            const std::int64_t now = clock.nowTicks();
            if (!block.empty())
                lastChunkTime = now;
            meter.followFormat();

            if (!rec.recording && writer) {
                writer->close();
                writer.reset();
                LOG_INFO(logger, "Stopped writing audio files for channel " + logId);
            }

            if (!block.empty()) {
                if (rec.recording && !writer && elapsedSince(lastOpenAttempt, now) >= openInterval) {
                    lastOpenAttempt = now;
                    writer = openSegment(now);
                    if (writer) {
                        openAttempts = 0;
                        writeFailing = false;
                        LOG_INFO(logger, "Started initial segment for channel " + logId + " at "
                                             + std::to_string(rec.sampleRate.load()) + " Hz / "
                                             + std::to_string(rec.channels.load()) + " ch: " + escapeForLog(segmentPath));
                    } else if (++openAttempts == 1 || openAttempts % 30 == 0) {
                        LOG_ERROR(logger, "Channel " + logId + ": cannot open segment '" + escapeForLog(segmentPath)
                                              + "' (attempt " + std::to_string(openAttempts)
                                              + ") -- INCOMING AUDIO IS BEING DISCARDED");
                    }
                }
                if (writer) {
                    const bool written = writer->write(block.data(), block.size());
                    if (!written && !writeFailing)
                        LOG_ERROR(logger, "Channel " + logId + ": write to '" + escapeForLog(segmentPath)
                                              + "' failed: " + escapeForLog(writer->lastError()));
                    writeFailing = !written;
                }
                meter.meter(block.data(), block.size());
            }

            // A changed problem text (also one that cleared) goes to the clients.
            if (rec.streamSource && elapsedSince(lastProblemPoll, now) >= pollInterval) {
                lastProblemPoll = now;
                std::string problem = rec.streamSource->currentProblem();
                if (problem != lastProblem) {
                    lastProblem = std::move(problem);
                    broadcastChannelError(rec.channelId, lastProblem);
                }
            }
            meter.publishIfDue(now, lastChunkTime);
        }

        // What the capture queued before the stop still goes into the open segment.
        for (;;) {
            std::vector<float> block;
            {
                std::lock_guard<std::mutex> lock(rec.queueMutex);
                if (rec.queue.empty())
                    break;
                block = std::move(rec.queue.front());
                rec.queue.pop_front();
            }
            if (writer)
                writer->write(block.data(), block.size());
        }
        if (writer) {
            writer->close();
            writer.reset();
        }
        meter.channelStopping(clock.nowTicks());
        LOG_INFO(logger, "Finalized writer thread for channel " + logId);
    } catch (const std::exception& e) {
        writer.reset();
        logFatal("Writer thread for channel " + logId + " aborted: " + exceptionText(e));
    } catch (...) {
        writer.reset();
        logFatal("Writer thread for channel " + logId + " aborted with an unknown exception");
    }
}
