#pragma once
#include "engine/Channel.h"
#include "engine/DeliveryTimeline.h"
#include "engine/SegmentLife.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The writer thread of a channel: wakes at its pace, takes every queued block in one pass,
// follows the capture format, keeps the segment's life going while recording is on
// (engine/SegmentLife.h), meters every block and watches the source. Made on the thread when
// it starts and never shared; instants are clock ticks, "now" is read once per pass, and a
// sound card's delivery is followed on the steady clock (engine/DeliveryTimeline.h).
class Channel::Writer {
public:
    explicit Writer(Channel& channel);

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Passes until the channel stops; then what is still queued is written, the segment
    // closed and the meter told.
    void run();

private:
    void pass();
    void takeBlocks();
    std::int64_t noteArrival();
    void followCardFormat();
    void padCardGap(std::int64_t owed, bool gapEnded);
    void writeAndMeter();
    void stopWriting();
    void noteQuiet(ChannelSource::Silence silence);
    void watchSource();
    void takeLastAudio();
    void noteLosses();
    void pollStreamProblem();
    void announceProblem();
    void drain();

    Channel& channel;
    const Clock& clock;
    const AudioEngineTimings& timings;
    const std::string logId;
    const bool soundCard;

    std::int64_t now;
    std::int64_t steadyMs;
    std::int64_t lastChunkTime;
    std::int64_t lastProblemPoll;
    std::string inputProblem;  // a card's audio missing for the no-audio time, as last set
    std::vector<std::vector<float>> blocks; // taken in this pass; handed back at its end
    SegmentLife segment;

    // A sound card's delivery, anew at every rate the card runs at.
    std::optional<DeliveryTimeline> timeline;
    int timelineRate = 0;
    std::int64_t quietSinceMs = 0;    // when the audio went missing for the no-audio time
    std::int64_t reopenedAtMs = 0;    // the last reopen: a new stream's silence counts from it
    std::int64_t spellPadded = 0;     // zeros of the open gap
    std::uint64_t droppedShown = 0;   // frames dropped when the log last said so
    std::uint64_t droppedCounted = 0; // frames dropped that the segment's account holds
    std::int64_t lastDropReport = 0;  // steady ms
};
