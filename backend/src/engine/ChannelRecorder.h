#pragma once
#include "core/BlockQueue.h"
#include "core/ChannelEntry.h"
#include "engine/AudioEngine.h"
#include "engine/CaptureFormat.h"
#include "engine/ChannelSource.h"
#include "engine/SilenceWatch.h"
#include "engine/VideoRecorder.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// One running channel. Always held by shared pointer: by the engine's channel map, by its
// writer thread, weakly by the stream callback; the sound-card callback holds it raw, which
// is safe because the capture is stopped before the last owner lets go. The engine joins the
// writer thread before it lets go of a recorder.
struct AudioEngine::ChannelRecorder {
    // The channel as the settings give it; the open uses this entry, never a later reading.
    explicit ChannelRecorder(const ChannelEntry& entry)
        : channelId(entry.id)
        , sourceType(entry.sourceType)
        , sourceTypeText(entry.sourceTypeText)
        , streamUrl(entry.streamUrl)
        , deviceName(entry.deviceName)
        , logVideo(entry.logVideo)
        , configured(CaptureFormat::fromSettings(entry))
        , channels(configured.channels)
        , sampleRate(configured.sampleRate)
        , blocks(sourceType == SourceType::SoundCard ? soundCardQueueLimit : streamQueueLimit,
                 sourceType == SourceType::SoundCard ? OverflowPolicy::RefuseNewest : OverflowPolicy::DropOldest)
    {
    }
    ChannelRecorder(const ChannelRecorder&) = delete;
    ChannelRecorder& operator=(const ChannelRecorder&) = delete;

    // Sound-card channels queue at most this many blocks and refuse the newest when full
    // (what is queued stays gapless); stream channels keep the newest 81 and drop the oldest.
    static constexpr std::size_t soundCardQueueLimit = 100;
    static constexpr std::size_t streamQueueLimit = 81;

    const std::string channelId;
    // From the channel's settings entry; fixed while the channel runs (a change of source
    // makes a new recorder).
    const SourceType sourceType;
    const std::string sourceTypeText;
    const std::string streamUrl;
    const std::string deviceName;
    const bool logVideo;
    // What the settings ask for. Reconciliation compares this, never the running format, so
    // a device that imposes fewer channels or its own rate does not count as a change.
    const CaptureFormat configured;
    // The running capture format: starts as configured; the sound-card open lowers the
    // channel count to the device's inputs. Read by other threads while the channel runs.
    std::atomic<int> channels;
    std::atomic<int> sampleRate;
    TransportMode transportMode = TransportMode::Undecided; // the stream probe's verdict
    bool isDash = false; // set by the stream open

    // The sound card or the stream; set by the open, watched by the writer thread, stopped
    // after the writer thread was joined. A stream channel without an address has none.
    std::unique_ptr<ChannelSource> source;
    std::thread writerThread;

    // Set just before the writer thread starts, cleared by the stop; the threads loop on it.
    std::atomic<bool> running{false};
    // Segment output on.
    std::atomic<bool> recording{false};
    // Clock ticks of when the switch was last turned on (or the recorder made recording).
    std::atomic<std::int64_t> recordingSince{0};
    // A stream channel's video logging: started by the open once the source runs, woken by
    // the recording switch, stopped after the transport and before the source goes (it asks
    // the source for its reader). Declared after what it reads, so it goes first. Sound
    // cards and streams without an address have none.
    std::unique_ptr<VideoRecorder> video;

    // The capture queue: filled by the source's thread (copies into pooled buffers), emptied
    // by the writer thread, which hands the buffers back. Closed by the stop.
    BlockQueue<float> blocks;

    // Set by resetLoudness, taken by the writer thread's metering.
    std::atomic<bool> resetLoudness{false};
    std::atomic<std::uint64_t> droppedChunks{0};
    std::atomic<std::int64_t> lastDropWarning{0}; // clock ticks of the last queue-full warning
    std::atomic<float> lastPeak{0.0f}; // linear full scale, written by the writer thread
    std::atomic<float> lastRms{0.0f};
    // The silence alarm; only the writer thread's meter uses it.
    SilenceWatch silence;
    // The writer thread ended on an unexpected exception: nothing is written or metered any
    // more, and the engine's retry reopens the channel. Set once, never cleared.
    std::atomic<bool> writerFailed{false};

    // Sound cards and DASH channels have no video; a stream's decoder tells. The source is
    // asked, not the open's verdict: a reprobe can move a channel to DASH decoding. Any
    // thread.
    VideoState videoState() const
    {
        if (sourceType == SourceType::SoundCard || isDash || (source && source->isDash()))
            return VideoState::NoVideo;
        return source ? source->videoState() : VideoState::Undecided;
    }

    // A problem of the channel itself (the writer's abort) that its status shows; empty when
    // there is none. Any thread.
    void setProblem(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(problemMutex);
        problem = text;
    }
    std::string currentProblem() const
    {
        std::lock_guard<std::mutex> lock(problemMutex);
        return problem;
    }
    // Why the writer thread cannot open a segment while recording; empty when it can.
    void setSegmentProblem(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(problemMutex);
        segmentProblem = text;
    }
    std::string currentSegmentProblem() const
    {
        std::lock_guard<std::mutex> lock(problemMutex);
        return segmentProblem;
    }

    // The raised alarm, set and cleared by the writer thread's meter; read by the status.
    void setAlarm(std::optional<ChannelAlarm> raised)
    {
        std::lock_guard<std::mutex> lock(problemMutex);
        alarm = std::move(raised);
    }
    std::optional<ChannelAlarm> currentAlarm() const
    {
        std::lock_guard<std::mutex> lock(problemMutex);
        return alarm;
    }

private:
    mutable std::mutex problemMutex;
    std::string problem;
    std::string segmentProblem;
    std::optional<ChannelAlarm> alarm;
};
