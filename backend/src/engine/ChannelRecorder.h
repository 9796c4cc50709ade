#pragma once
#include "engine/AudioBackend.h"
#include "engine/AudioEngine.h"
#include "engine/CaptureFormat.h"
#include "engine/StreamSource.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One running channel. Always held by shared pointer: by the engine's channel map, by its
// writer thread, weakly by the stream callback; the sound-card callback holds it raw, which
// is safe because the capture is stopped before the last owner lets go. The engine joins the
// writer thread before it lets go of a recorder.
struct AudioEngine::ChannelRecorder {
    ChannelRecorder(std::string id, const CaptureFormat& format)
        : channelId(std::move(id))
        , configured(format)
        , channels(format.channels)
        , sampleRate(format.sampleRate)
    {
    }
    ChannelRecorder(const ChannelRecorder&) = delete;
    ChannelRecorder& operator=(const ChannelRecorder&) = delete;

    // Sound-card channels queue at most this many blocks and refuse the newest when full;
    // stream channels drop the oldest above streamQueueLimit (so 81 stay at most).
    static constexpr std::size_t soundCardQueueLimit = 100;
    static constexpr std::size_t streamQueueLimit = 80;

    const std::string channelId;
    // Copied from the channel's configuration by the open, before any thread starts; fixed
    // while the channel runs (a change of source makes a new recorder).
    std::string sourceType = "soundcard";
    std::string streamUrl;
    std::string deviceName;
    // The name of the sound-card device the open chose; a restart reopens only a device of
    // exactly this name, never another one that also matches the configured name.
    std::string openedDevice;
    // What the settings ask for. Reconciliation compares this, never the running format, so
    // a device that imposes fewer channels or its own rate does not count as a change.
    const CaptureFormat configured;
    // The running capture format: starts as configured; the sound-card open lowers the
    // channel count to the device's inputs. Read by other threads while the channel runs.
    std::atomic<int> channels;
    std::atomic<int> sampleRate;
    int transportMode = 2; // the stream probe's verdict (StreamProbe.h: TransportMode); 2 undecided
    bool isDash = false;   // set by the stream open

    // Sound-card capture; touched by the open and by the stop after the writer thread was
    // joined.
    std::unique_ptr<AudioBackend> capture;
    // Stream input; the same rule.
    std::unique_ptr<StreamSource> streamSource;
    std::thread writerThread;

    // Set just before the writer thread starts, cleared by the stop; the threads loop on it.
    std::atomic<bool> running{false};
    // Segment output on.
    std::atomic<bool> recording{false};

    // The capture queue: filled by the source's thread, emptied by the writer thread.
    std::mutex queueMutex;
    std::condition_variable queueCv; // one notify per queued block, broadcast at stop
    std::deque<std::vector<float>> queue;

    // Set by resetLoudness, taken by the writer thread's metering.
    std::atomic<bool> resetLoudness{false};
    std::atomic<std::uint64_t> droppedChunks{0};
    std::atomic<std::int64_t> lastDropWarning{0}; // clock ticks of the last queue-full warning
    std::atomic<float> lastPeak{0.0f}; // linear full scale, written by the writer thread
    std::atomic<float> lastRms{0.0f};
    // The configured input device was missing at a restart; the status says so.
    std::atomic<bool> deviceGone{false};
    // The writer thread ended on an unexpected exception: nothing is written or metered any
    // more, and the engine's retry reopens the channel. Set once, never cleared.
    std::atomic<bool> writerFailed{false};

    // A problem of the channel itself (the writer's abort, a device name that became
    // ambiguous at a restart) that its status shows; empty when there is none. Any thread.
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

private:
    mutable std::mutex problemMutex;
    std::string problem;
};
