#pragma once
#include "core/OwnPortGuard.h"
#include "engine/StreamProbe.h"
#include "streams/PcmCallback.h"
#include "streams/StreamAddress.h"
#include "streams/StreamReceiver.h"
#include "streams/VideoState.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class StreamReader;

// Receives decoded audio of a stream channel, on the source's own decoding thread.
using StreamPcmCallback = PcmCallback;

// The running input of one channel: a sound card (SoundCardSource), or a stream's decoder and
// the transport reader when the engine reads the stream itself (StreamChannelSource). Owned
// by its Channel. The engine opens and stops it with its channel lock held; the writer
// thread calls watch and reads the problem once per pass, and the status reads the down
// problem and the video state, without it.
class ChannelSource {
public:
    // Releases everything; stop has run before.
    virtual ~ChannelSource() = default;

    // First step of the channel's stop, before the engine joins the channel's threads: ends
    // the transport reader, so every reader of its buffers wakes up and ends.
    virtual void stopTransport() {}
    // Ends the capture or the decoding after the channel's threads were joined; when it
    // returns, the source's callback is not running and will not be called again. A failure
    // throws, with the reason.
    virtual void stop() {}
    // On the writer thread, once per pass: the source looks after itself (a sound card whose
    // stream stopped, or that stayed silent far longer than a sound server holds audio, is
    // reopened). `now` in clock ticks; `quietMs` how long its audio has been missing. When
    // the source ends its running capture for a reopen, `ended` is called after the capture
    // handed on its last audio and before a new one starts. True when it was reopened.
    virtual bool watch(std::int64_t now, std::int64_t quietMs, const std::function<void()>& ended)
    {
        (void)now;
        (void)quietMs;
        (void)ended;
        return false;
    }

    // What the source knows about audio that does not come.
    enum class Silence {
        Unknown,   // it captures: audio that stays away may only be late
        Stopped,   // its capture does not run (it ended, failed, or is being reopened)
        Suspended, // the sound system suspended its device: nothing is captured meanwhile
    };
    // The writer thread's question, once per pass.
    virtual Silence knownSilence() const { return Silence::Unknown; }
    // A stream's gaps since the last call, oldest first (streams/StreamReceiver.h), and
    // whether it reports all of them: then its recording follows the stream's own time, late
    // audio written when it comes; otherwise the clock. Writer thread.
    virtual std::vector<StreamGap> takeGaps() { return {}; }
    virtual bool reportsGaps() const { return false; }

    // The address is a DASH manifest (its channels report no video and no reader problem).
    virtual bool isDash() const { return false; }
    // What the source decodes the stream as: the open's probe verdict, or a later probe's
    // when the source moved to libVLC opening the address. Any thread.
    virtual TransportMode transportMode() const { return TransportMode::Undecided; }
    // Read without the engine's locks.
    virtual VideoState videoState() const { return VideoState::Undecided; }
    // A problem that keeps the channel down (its device is gone, or its name became
    // ambiguous); the status shows it before anything else. Any thread.
    virtual std::string downProblem() const { return std::string(); }
    // Why the source gives no audio now (the transport reader's or the decoder's problem
    // text); empty when there is none. Any thread: the writer reads it every pass and tells
    // the clients of a change, and so does the source's problemChanged call (the status
    // shows what they were told).
    virtual std::string currentProblem() const { return std::string(); }
    // The last change of a stream's rate or channel count on its connection, as logged
    // ("Stream format changed from ... to ..."); the recording keeps the channel's format.
    // Empty when there was none. Any thread.
    virtual std::string formatChange() const { return std::string(); }
    // The transport reader when the engine reads the stream itself, else null (live
    // previews and the video tee take their FIFOs from it).
    virtual std::shared_ptr<StreamReader> reader() const { return nullptr; }
    // The name of the device the open chose (a sound card's, also when the settings name
    // none); empty for other sources. Fixed once the open returned; any thread.
    virtual std::string openedDeviceName() const { return std::string(); }
};

// What the engine asks for when it opens a stream channel that has an address.
struct StreamSourceRequest {
    std::string channelId;
    StreamAddress address;  // parsed once, with its credentials; shown() before it reaches a log
    int sampleRate = 48000; // the decoder converts to this rate and channel count
    int channels = 2;
    TransportMode transportMode = TransportMode::Undecided; // the probe's verdict
    bool teeEnabled = false; // the reader's video tee starts switched on
    // The logger's own ports: neither the reader nor a new probe goes there or to a
    // link-local host, whether the address or a redirect names it.
    OwnPortGuard guard{nullptr};
    // Called by the source, on its own thread and with none of its locks held, when its
    // problem changed between two of the writer's polls (a short one passes between them);
    // may be empty.
    std::function<void(const ChannelSource&)> problemChanged;
};

// Creates and starts the source of a stream channel. Called with the engine's channel lock
// held. On failure returns null and puts the reason, in words and with the address masked,
// into *error. The source keeps the callback and calls it until its stop returns.
using StreamSourceFactory = std::function<std::unique_ptr<ChannelSource>(
    const StreamSourceRequest& request, StreamPcmCallback onPcm, std::string* error)>;
