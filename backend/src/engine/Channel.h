#pragma once
#include "core/BlockQueue.h"
#include "core/ChannelEntry.h"
#include "engine/CaptureFormat.h"
#include "engine/ChannelContext.h"
#include "engine/ChannelMeter.h"
#include "engine/ChannelSource.h"
#include "engine/ChannelStatus.h"
#include "engine/ChannelWriter.h"
#include "engine/ReconciliationPlan.h"
#include "engine/VideoRecorder.h"

#include <Poco/Logger.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class StreamReader;

// One running channel: its source (a sound card or a stream), the queue between the
// source's thread and the writer thread, the writer thread that writes segment files while
// recording is on and meters every block, its meter, and for a stream with an address its
// video recorder. It captures from start to stop, whether or not it records.
//
// Held by shared pointer (make it with std::make_shared): by the engine's channel map and
// weakly by a stream source's callback; a sound card's callback holds it raw, which is safe
// because the capture ends in stop. The engine calls start, stop and the recording switch
// with its channel lock held (a stop also without it); the status and the other queries are
// for any thread. Threads: the writer thread (started by start, joined by stop), for a
// stream with an address the video thread (the same), and the source's own capture or
// decoding thread; none of them takes an engine lock.
class Channel : public std::enable_shared_from_this<Channel>, private WriterChannel {
public:
    // How start went.
    enum class Start {
        Running, // the source runs and so does the writer thread
        Failed,  // the source did not start (a source logs its own failures)
        // The sound system gave no device to open: no device list, no device of the
        // configured name, one without inputs. For the caller to log.
        Refused,
    };

    // The channel as the settings give it; the open uses this entry, never a later reading.
    // `recording`: segments are written from the start. `transportMode`: the stream probe's
    // verdict. Opens nothing.
    Channel(const ChannelEntry& entry, bool recording, TransportMode transportMode, const ChannelContext& context);
    // Stops.
    ~Channel();

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Opens the source and starts the threads: the writer thread before the first block can
    // arrive, then (a stream with an address) the video recorder. Anything but Running leaves
    // the reason in *error, and the caller stops the channel. An exception of the sound
    // system or a stream source passes through.
    Start start(std::string* error);
    // Stops everything start started, in order: the transport (its readers wake), the writer
    // thread (it writes what was queued, then closes its segment), the video recorder, the
    // capture or decoding. Each step's failure is logged and the next still runs. Any number
    // of times.
    void stop();

    // The recording switch; false when it already was in that state. On: segments are written
    // from the next block; off: the open segment closes after what was queued.
    bool switchRecording(bool on);
    bool recording() const override { return recordingOn.load(); }

    // The channel as the status shows it.
    ChannelStatus status() const;
    // The channel as reconciliation compares it with the settings.
    RunningChannel describe() const;

    const std::string& id() const { return channelId; }
    const std::string& deviceName() const { return settingsEntry.deviceName; }
    const std::string& sourceTypeText() const { return settingsEntry.sourceTypeText; }
    // What the settings asked for when the channel was made.
    const CaptureFormat& configured() const { return configuredFormat; }
    // The running capture format: starts as configured; a sound card's open lowers the
    // channel count to the device's inputs or takes the device's own rate.
    int channelCount() const override { return channels.load(); }
    int sampleRate() const override { return rate.load(); }
    // The writer thread ended on an unexpected exception: nothing is written or metered any
    // more, and the engine's retry reopens the channel. Set once, never cleared.
    bool writerFailed() const { return writerAborted.load(); }
    // Whether the writer thread runs and has made no pass since `sinceMs` (steady ms): it hangs.
    bool writerStalledSince(std::int64_t sinceMs) const
    {
        return running.load() && !writerAborted.load() && writerPassMs.load() < sinceMs;
    }
    // The problem of the channel itself (its writer's abort); empty when there is none.
    std::string problem() const;

    // Restarts the integrated loudness with the next block.
    void resetLoudness() { meter.resetLoudness(); }
    // The transport reader when the engine reads the stream itself, else null.
    std::shared_ptr<StreamReader> streamReader() const;

private:
    // The channel as its writer thread sees it.
    BlockQueue<float>& queue() override { return blocks; }
    std::int64_t lastCapture() const override { return lastCaptureMs.load(std::memory_order_acquire); }
    std::uint64_t framesDropped() const override { return droppedFrames.load(); }
    std::uint64_t chunksDropped() const override { return droppedChunks.load(); }
    bool capturing() const override { return running.load(); }
    ChannelSource* watchedSource() override { return source.get(); }
    ChannelMeter& channelMeter() override { return meter; }
    void showSegmentProblem(const std::string& text) override;
    void showInputProblem(const std::string& text) override;
    void pollSourceProblem() override { noteSourceProblem(*source); }
    void notePadded(std::uint64_t frames) override { paddedFrames = frames; }
    void noteMissingInSegment(std::uint64_t frames) override { segmentMissingFrames = frames; }
    void notePass(std::int64_t steadyMs) override { writerPassMs.store(steadyMs); }
    ChannelWriter::Setup writerSetup() const;

    // The queue holds thirty seconds of audio, and a sound card's never less than the sound
    // server holds for the stream: a server hands over all it held at once when this process
    // was held up (stopped, or starved on a busy machine), and so does a stream's socket and
    // decoder (its cache at a new connection, 2 s), and what the queue refuses then is lost.
    // Its blocks are a tenth of a second each, gathered from whatever the source hands over,
    // and made before the capture starts, so the capture never allocates: at 48 kHz stereo
    // 11.5 MB a channel, of which only what a backlog filled is ever touched. What finds the
    // queue full is refused and counted (what is queued stays gapless).
    static constexpr std::chrono::milliseconds queueTime{30000};
    static constexpr int blocksPerSecond = 10;
    // The queue for `held` of audio at least (its own thirty seconds when that is less), in
    // blocks at the rate and channel count.
    void shapeQueue(int sampleRate, int channelCount, std::chrono::milliseconds held);

    Start openSoundCard(std::string* error);
    Start openStream(std::string* error);
    void startWriterThread();
    void startVideoRecorder();
    // The writer thread's body; an exception that ends it is logged and shown.
    void runWriter();

    // The capture side, on the source's thread: `frames` interleaved frames of `count`
    // channels into the queue, then to the taps. One copy into a pooled buffer, never an
    // allocation once the pool has grown, never a wait for the writer.
    void captured(const float* samples, std::size_t frames, int count);

    VideoState videoState() const;
    // The problem the clients are told, first come first: the source's device gone, the
    // segment's problem, a card's missing audio, the source's problem; each setter tells
    // them when it changes, and the status shows the same text, so a problem that passes
    // between two of the writer's polls is still seen by both.
    // Reads the source's problems under the channel's lock, so a later reading is never
    // overtaken by an earlier one: from the writer's poll, and from the source itself when
    // its problem changed.
    void noteSourceProblem(const ChannelSource& from);
    void announceProblemLocked();
    std::string announcedProblem() const;
    double secondsOf(std::uint64_t frames) const;

    const ChannelContext& context;
    Poco::Logger& logger;
    const ChannelEntry settingsEntry;
    const std::string channelId;
    const SourceType sourceType;
    // Reconciliation compares this, never the running format, so a device that imposes fewer
    // channels or its own rate does not count as a change.
    const CaptureFormat configuredFormat;
    const TransportMode transportMode;
    std::atomic<int> channels;     // recorded
    std::atomic<int> cardChannels; // a sound card's captured; fewer are copied to the rest
    std::atomic<int> rate;
    bool isDash = false; // set by the stream open

    // Set just before the writer thread starts, cleared by the stop; the threads loop on it.
    std::atomic<bool> running{false};
    std::atomic<bool> recordingOn;
    // Clock ticks of when the switch was last turned on (or the channel was made recording).
    std::atomic<std::int64_t> recordingSince;
    std::atomic<bool> writerAborted{false};
    std::atomic<std::int64_t> writerPassMs{0}; // steady ms of the writer's latest pass, for the watchdog
    std::atomic<std::uint64_t> droppedChunks{0};
    // Since the channel was made: frames of captured audio the full queue did not take, and
    // frames of silence written for audio the source never delivered.
    std::atomic<std::uint64_t> droppedFrames{0};
    std::atomic<std::uint64_t> paddedFrames{0};
    std::atomic<std::uint64_t> segmentMissingFrames{0}; // padded or dropped in the current segment
    // Steady ms of a sound card's latest block, on the capture thread: where the card's audio
    // reaches is taken from when it came, not from when a held-up writer thread saw it.
    std::atomic<std::int64_t> lastCaptureMs{0};

    // Filled by the source's thread, emptied by the writer thread, which hands the buffers
    // back. Closed by the stop.
    BlockQueue<float> blocks;
    ChannelMeter meter;
    // Set by start, watched by the writer thread, stopped after the writer thread was
    // joined. A stream channel without an address has none.
    std::unique_ptr<ChannelSource> source;
    std::thread writerThread;
    // Started once the source runs, stopped after the transport and before the source goes
    // (it asks the source for its reader). Sound cards and streams without an address have
    // none.
    std::unique_ptr<VideoRecorder> video;

    mutable std::mutex problemMutex;
    std::string ownProblem;
    std::string segmentText; // why the writer thread cannot write segments while recording
    std::string inputText;   // a sound card that has delivered nothing for the no-audio time
    std::string downText;    // the source's device gone, as read last
    std::string sourceText;  // the source's problem, as read last
    std::string announced;   // what the clients were told last
};
