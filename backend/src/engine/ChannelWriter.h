#pragma once
#include "engine/Channel.h"
#include "engine/SegmentLife.h"

#include <cstdint>
#include <string>
#include <vector>

// The writer thread of a channel: wakes at its pace, takes every queued block in one pass,
// watches the source, follows the capture format, keeps the segment's life going while
// recording is on (engine/SegmentLife.h) and meters every block. Made on the thread when
// it starts and never shared; instants are clock ticks, "now" is read once per pass.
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
    void noteArrival();
    void watchSource(bool noAudio);
    void writeAndMeter();
    void stopWriting();
    void pollStreamProblem();
    void announceProblem();
    void drain();

    Channel& channel;
    const Clock& clock;
    const AudioEngineTimings& timings;
    const std::string logId;

    std::int64_t now;
    std::int64_t lastChunkTime;
    std::int64_t lastProblemPoll;
    std::vector<std::vector<float>> blocks; // taken in this pass; handed back at its end
    SegmentLife segment;
};
