#pragma once
#include "streams/PcmCallback.h"

#include <memory>
#include <string>

class StreamReader;

// Receives decoded audio of a stream channel, on the source's own decoding thread.
using StreamPcmCallback = PcmCallback;

// The running input of one stream channel (decoder, and the transport reader when the engine
// reads the stream itself). Owned by the channel's recorder; the engine calls it with its
// channel lock held, and the writer thread calls currentProblem without it.
class StreamSource {
public:
    // Releases everything; stop has run before.
    virtual ~StreamSource() = default;

    // First step of the channel's stop, before the engine joins the channel's threads: ends
    // the transport reader, so every reader of its buffers wakes up and ends.
    virtual void stopTransport() {}
    // Ends decoding after the channel's threads were joined; when it returns, the PCM
    // callback is not running and will not be called again.
    virtual void stop() {}

    // The address is a DASH manifest (its channels report no video and no reader problem).
    virtual bool isDash() const { return false; }
    // -1 undecided, 0 no video track, 1 video track; read without the engine's locks.
    virtual int videoState() const { return -1; }
    // The transport reader's current problem text; empty when there is none (or no reader).
    // Any thread.
    virtual std::string currentProblem() const { return std::string(); }
    // The transport reader when the engine reads the stream itself, else null (live
    // previews and the video tee take their FIFOs from it).
    virtual std::shared_ptr<StreamReader> reader() const { return nullptr; }
};

// What the engine asks for when it opens a stream channel that has an address.
struct StreamSourceRequest {
    std::string channelId;
    std::string streamUrl;  // with its credentials; mask it before it reaches a log
    int sampleRate = 48000; // the decoder converts to this rate and channel count
    int channels = 2;
    int transportMode = 2;  // the probe's verdict (engine/StreamProbe.h: TransportMode)
    bool teeEnabled = false; // the reader's video tee starts switched on
};

// Creates and starts the source of a stream channel. Called with the engine's channel lock
// held. On failure returns null and puts the reason, in words and with the address masked,
// into *error. The source keeps the callback and calls it until its stop returns.
using StreamSourceFactory = std::function<std::unique_ptr<StreamSource>(
    const StreamSourceRequest& request, StreamPcmCallback onPcm, std::string* error)>;
