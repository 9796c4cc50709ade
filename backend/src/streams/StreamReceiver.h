#pragma once
#include "streams/VideoState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a stream channel's decoder lost in the last minute.
struct StreamLoss {
    std::uint64_t packets = 0;    // transport-stream packets missing by their continuity counters
    std::uint64_t badFrames = 0;  // audio frames the decoder could not decode
};

// A gap in the stream's own time, where silence belongs in a recording that follows the
// stream: its time stamps jumped ahead (lost packets, a source that skipped), or the decoder
// began afresh (a reopen, a new connection of the source, time stamps that went back).
// atFrame counts the frames handed to the callback before the gap, at the channel's rate.
struct StreamGap {
    enum class Kind { TimestampJump, Restart };
    Kind kind = Kind::TimestampJump;
    std::uint64_t atFrame = 0;
    // The stream time missing, in frames at the channel's rate: what the time stamps say,
    // no longer than the audio's arrival paused (and a lead); for a restart, how long the
    // arrival paused before the audio after it.
    std::uint64_t missingFrames = 0;
};

// The decoder of one stream channel, as the channel's source sees it, whichever library
// decodes: started by its maker, stopped by stop, read from any thread.
class StreamReceiver {
public:
    virtual ~StreamReceiver() = default;

    // Ends the decoding; afterwards no callback runs. Idempotent.
    virtual void stop() = 0;
    virtual VideoState videoState() const = 0;
    // Bytes taken from the FIFO since the start; 0 for a decoder that opens the address itself.
    virtual std::uint64_t fifoBytesRead() const { return 0; }
    // Why no audio comes, in words (addresses masked); empty while audio comes.
    virtual std::string currentProblem() const = 0;
    // The last change of the source's rate or channel count, as logged ("Stream format
    // changed from ... to ..."); empty when there was none.
    virtual std::string formatChange() const = 0;
    virtual StreamLoss lossInLastMinute() const { return {}; }
    // The share of real time the source delivered over the last 10 s (in percent), while it
    // is below 98 %; none while it keeps up or has not been measured yet.
    virtual std::optional<int> slowDeliveryPercent() const { return std::nullopt; }
    // The gaps found since the last call, oldest first.
    virtual std::vector<StreamGap> takeGaps() { return {}; }
    // Whether takeGaps gives every gap of the audio handed over, so that a recording can
    // follow the stream's time; a decoder that paces its output by a clock of its own (and
    // drops what comes late) gives none, and its recording follows the clock.
    virtual bool reportsGaps() const { return false; }
    // Frames handed to the callback since the start (where the next gap would lie).
    virtual std::uint64_t framesDelivered() const { return 0; }
};

// One audio track a stream offers.
struct AudioTrack {
    int id = 0;
    std::string name;
};

// The preferred track of a list: the first whose name (in lower case) holds "stereo", "2.0",
// "mp2", "german" or "deutsch"; ids of 0 or less never count. -1 for none.
int preferredAudioTrack(const std::vector<AudioTrack>& tracks);
