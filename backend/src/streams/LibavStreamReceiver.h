#pragma once
#include "core/WorkerThread.h"
#include "streams/LossWindow.h"
#include "streams/PcmCallback.h"
#include "streams/PcmGatherer.h"
#include "streams/RateWatch.h"
#include "streams/SourceFormat.h"
#include "streams/StreamArrival.h"
#include "streams/StreamReceiver.h"
#include "streams/StreamReceiverTimings.h"
#include "streams/TsContinuity.h"

#include <Poco/Logger.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

class StreamFifo;
struct AVFormatContext;
namespace platform {
struct Libav;
}

// Decodes the stream a stream reader puts into its main FIFO with libavformat and
// libavcodec, on one thread of its own that reads, demultiplexes, decodes and hands the
// audio to the callback: every frame the decoder can give is kept, a lost packet costs the
// frames it carried and no more (the decoder is never reset for it, and nothing waits for a
// clock). The container is a transport stream, or whatever the bytes are (plain MP3, AAC in
// ADTS frames, Ogg, FLAC behind an HTTP address). The audio is converted to the channel's
// rate and channel count; a change of the source's format on one connection is followed
// frame by frame and named (formatChange). The callback gets the audio in blocks of up to a
// tenth of a second (PcmGatherer), at the latest when the decoder has used up what the FIFO
// held.
//
// It counts what is lost (transport-stream packets of datagrams by their continuity counters,
// frames that do not decode) over the last minute, judges whether the source delivers in real time
// (RateWatch), and notes the gaps in the stream's time stamps. When bytes come but no audio
// is decoded for a while it opens the input afresh.
//
// Owned by the channel's source; start and stop come from the engine's threads, one at a
// time. The FIFO is not owned: its owner keeps it until stop has returned. Logs on
// "VlcStreamReceiver.<name>", the stream receiver's logger.
class LibavStreamReceiver : public StreamReceiver {
public:
    enum class Container { TransportStream, Any };

    LibavStreamReceiver(std::string name, PcmCallback callback, StreamReceiverTimings timings = {});
    ~LibavStreamReceiver() override; // stops

    LibavStreamReceiver(const LibavStreamReceiver&) = delete;
    LibavStreamReceiver& operator=(const LibavStreamReceiver&) = delete;

    // Starts decoding from the FIFO (a running receiver is stopped first). A rate of 0 means
    // 48000, a channel count of 0 means 2. The problem texts name the source as
    // `sourceName`. `countLostPackets`: the bytes came as datagrams, which the network may
    // lose; their continuity counters are checked. False with the reason in `error` when the
    // FIFO is null or libav cannot be loaded.
    bool start(StreamFifo* fifo, std::uint32_t sampleRate, std::uint32_t channels, const std::string& sourceName,
               Container container, bool countLostPackets = false, std::string* error = nullptr);
    void stop() override;

    VideoState videoState() const override { return video.load(); }
    std::uint64_t fifoBytesRead() const override { return fifoBytes.load(); }
    std::uint64_t framesDelivered() const override { return framesOut.load(); }
    std::string currentProblem() const override;
    std::string formatChange() const override { return format.lastChange(); }
    StreamLoss lossInLastMinute() const override;
    std::optional<int> slowDeliveryPercent() const override;
    std::vector<StreamGap> takeGaps() override;
    bool reportsGaps() const override { return true; }

    // Whether an open of the input gives up on what comes: bytes came since the last block
    // (or the open), but no audio for longer than the limit (shorter once audio flowed).
    static bool stallReached(bool bytesSinceAudio, bool audioStarted, std::int64_t silentMs,
                             const StreamReceiverTimings& timings);

private:
    class Session;

    void run();
    void runSession(Session& session);
    void setProblem(const std::string& text);
    void noteBlock(std::uint32_t frames);
    // The stream begins anew before the next frame: a gap as long as the pause before it.
    void restartBegins();
    void settleGaps(std::vector<StreamGap>& found);
    // The FIFO read of the demuxer: waits for bytes while the receiver runs; the end of the
    // input (AVERROR_EOF) on a stop, a closed FIFO or a stall.
    int readInput(std::uint8_t* buffer, int size);
    static int readPacket(void* self, std::uint8_t* buffer, int size);
    static int interrupted(void* self);

    const std::string name;
    const PcmCallback callback;
    const StreamReceiverTimings timings;
    Poco::Logger& logger;
    const platform::Libav* av = nullptr;

    // Set by start before the thread runs.
    StreamFifo* fifo = nullptr;
    std::string sourceName;
    Container container = Container::TransportStream;
    bool checkContinuity = false;

    // The decoding thread's: the bytes read by the demuxer of this opening of the stream, and
    // where in them a new connection of the source began (its audio is a new start).
    std::uint64_t sessionBytes = 0;
    std::deque<std::uint64_t> connectionStarts;

    WorkerThread worker;
    std::atomic<VideoState> video{VideoState::Undecided};
    std::atomic<std::uint64_t> fifoBytes{0};
    std::atomic<std::uint64_t> framesOut{0}; // handed to the callback since the start
    // Decoding thread only: the stall watch of the open input.
    std::int64_t lastAudioMs = 0;
    std::uint64_t bytesAtAudio = 0;
    bool audioStarted = false;
    bool stallSeen = false;
    bool reopened = false; // an open after the first: its first block says it worked
    SourceFormat format;
    TsContinuity continuity;
    StreamArrival arrival;
    bool restartPending = false; // a restart whose first audio has not come yet
    std::uint64_t restartAt = 0;
    PcmGatherer gathered; // to the callback; counts framesOut

    mutable std::mutex statsMutex; // guards everything below
    std::string problem;
    LossWindow lostPackets;
    LossWindow badFrames;
    RateWatch rate;
    std::vector<StreamGap> gaps;
};
