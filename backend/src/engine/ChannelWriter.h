#pragma once
#include "core/BlockQueue.h"
#include "engine/AudioEngineTimings.h"
#include "engine/CaptureFormat.h"
#include "engine/ChannelSource.h"
#include "engine/DeliveryTimeline.h"
#include "engine/SegmentLife.h"

#include <Poco/Logger.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ChannelMeter;
class Clock;
class SettingsStore;

// The channel as its writer thread sees it: the queue it takes the captured blocks from (and
// what the capture side says about them), the capture format, the switches, the source it
// watches, the meter, and the sink of its problems. Implemented by the channel; every call
// is for the writer thread and returns at once.
class WriterChannel {
public:
    virtual BlockQueue<float>& queue() = 0;
    // When the capture handed over its latest block (steady ms; 0 before the first), and the
    // frames (in how many hand-overs) the full queue refused since the start.
    virtual std::int64_t lastCapture() const = 0;
    virtual std::uint64_t framesDropped() const = 0;
    virtual std::uint64_t chunksDropped() const = 0;

    // The running capture format (a sound card's restart may change it).
    virtual int sampleRate() const = 0;
    virtual int channelCount() const = 0;

    virtual bool capturing() const = 0;
    virtual bool recording() const = 0;

    // Null for a stream channel without an address.
    virtual ChannelSource* watchedSource() = 0;
    virtual ChannelMeter& channelMeter() = 0;

    // The problem sink: why segments are not written, a card's missing audio (empty: it
    // came), and a look at the source's own problem; each tells the clients of a change.
    virtual void showSegmentProblem(const std::string& text) = 0;
    virtual void showInputProblem(const std::string& text) = 0;
    virtual void pollSourceProblem() = 0;
    // Frames of silence written since the channel started, for its status.
    virtual void notePadded(std::uint64_t frames) = 0;
    // Frames of audio the segment being written (or the last one) lacks, for its status.
    virtual void noteMissingInSegment(std::uint64_t frames) = 0;
    // The steady ms of the writer's latest pass, for the service's watchdog.
    virtual void notePass(std::int64_t steadyMs) = 0;

protected:
    ~WriterChannel() = default;
};

// The writer thread of a channel: wakes at its pace, takes every queued block in one pass,
// follows the capture format, keeps the segment's life going while recording is on
// (engine/SegmentLife.h), meters every block and watches the source. Made on the thread when
// it starts and never shared; instants are clock ticks, "now" is read once per pass, and a
// sound card's delivery is followed on the steady clock (engine/DeliveryTimeline.h), which
// tells the segment the gaps of the card; a stream's decoder tells its gaps itself, and they
// go in at their place among its frames.
class ChannelWriter {
public:
    struct Setup {
        std::string channelId;
        bool soundCard = true;
        CaptureFormat configured;
        std::string deviceName; // as configured, for a card's problem when the open chose none
        SettingsStore* settings = nullptr;
        std::shared_ptr<const Clock> clock;
        SegmentWriterFactory writers;
        AudioEngineTimings timings;
    };

    ChannelWriter(const Setup& setup, WriterChannel& channel);

    ChannelWriter(const ChannelWriter&) = delete;
    ChannelWriter& operator=(const ChannelWriter&) = delete;

    // Passes until the channel stops; then what is still queued is written, the segment
    // closed and the meter told.
    void run();

private:
    void pass();
    void takeBlocks();
    std::int64_t noteArrival();
    void followCardFormat();
    void padCardGap(std::int64_t owed, bool gapEnded);
    void writeAndMeter(bool fresh = true);
    void writePiece(const float* samples, std::size_t count, bool fresh);
    void takeStreamGaps();
    void fillStreamGap(std::int64_t frames, bool restart);
    void stopWriting();
    void noteQuiet(ChannelSource::Silence silence);
    void watchSource();
    void takeLastAudio();
    void noteLosses();
    void pollStreamProblem();
    void announceProblem();
    void drain();
    double secondsOf(std::uint64_t frames) const;

    const Setup setup;
    WriterChannel& channel;
    const Clock& clock;
    const AudioEngineTimings& timings;
    const std::string logId;
    const bool soundCard;
    Poco::Logger& logger;

    std::int64_t now;
    std::int64_t steadyMs;
    std::int64_t lastChunkTime;
    std::int64_t lastProblemPoll;
    std::string quietProblem; // a card's audio missing for the no-audio time
    std::string inputProblem; // that, else audio being lost at the full queue, as last shown
    std::vector<std::vector<float>> blocks; // taken in this pass; handed back at its end
    SegmentLife segment;

    // A sound card's delivery, anew at every rate the card runs at.
    std::optional<DeliveryTimeline> timeline;
    int timelineRate = 0;
    std::int64_t quietSinceMs = 0;    // when the audio went missing for the no-audio time
    std::int64_t reopenedAtMs = 0;    // the last reopen: a new stream's silence counts from it
    std::int64_t spellPadded = 0;     // zeros of the open gap
    std::uint64_t droppedSeen = 0;    // frames dropped, as the last pass saw them
    std::int64_t lastLossMs = 0;      // steady ms of the pass that saw the latest loss
    std::int64_t lastDropWarning = 0; // steady ms
    std::uint64_t droppedCounted = 0; // frames dropped that the segment's account holds

    // A stream's gaps not yet reached, at their place among the frames the queue passed on
    // (those it refused do not count), and the frames written or passed so far.
    struct PlacedGap {
        std::uint64_t at = 0;
        std::int64_t frames = 0;
        bool restart = false;
    };
    std::deque<PlacedGap> streamGaps;
    std::uint64_t framesTaken = 0;
};
