#pragma once
#include "engine/StreamSource.h"
#include "streams/StreamTimings.h"
#include "streams/VlcReceiverTimings.h"

#include <memory>
#include <string>
#include <vector>

class StreamReader;
class VlcStreamReceiver;

// How a stream channel is decoded: libVLC opens the address itself (URL mode), or the
// engine's stream reader fills a FIFO that libVLC reads (the transport-stream path).
struct DecodingPath {
    bool urlMode = false;
    bool dash = false;  // a DASH manifest: by its address, or so probed
    std::string label; // URL mode only: "HLS", "DASH (audio only)" or "audio-only"
};

// The path for an address and the probe's transportMode: HLS playlists (".m3u8" anywhere in
// an http or https address, or so probed), DASH manifests and probed audio-only streams in
// URL mode; everything else (transport streams, undecided, udp, rtp, rtsp) through the reader.
DecodingPath chooseDecodingPath(const std::string& url, int transportMode);

// What the production stream sources run with; the defaults are the production values.
struct StreamChannelConfig {
    StreamTimings readerTimings;
    VlcReceiverTimings receiverTimings;
    std::vector<std::string> vlcOptions; // appended to libVLC's options (tests: a trust folder)
};

// The input of one stream channel: a VlcStreamReceiver, and in front of it a StreamReader
// when the engine reads the transport stream itself. Owned by the channel's recorder; the
// engine calls it under its channel lock, the writer thread and the status read the problem
// text and the video state from other threads.
class StreamChannelSource : public StreamSource {
public:
    // Builds and starts the source for the request; null with the reason in *error (the
    // address masked) when the address is unusable or libVLC does not start. Logs the start
    // on the logger "AudioEngine".
    static std::unique_ptr<StreamChannelSource> create(const StreamSourceRequest& request, PcmCallback onPcm,
                                                       const StreamChannelConfig& config, std::string* error);
    ~StreamChannelSource() override;

    // Stops the reader: its FIFOs close, so libVLC's reads end.
    void stopTransport() override;
    // Stops the receiver; no callback runs after it.
    void stop() override;
    bool isDash() const override { return dash; }
    int videoState() const override;
    std::string currentProblem() const override;

    // Null in URL mode.
    std::shared_ptr<StreamReader> reader() const override { return transport; }

private:
    StreamChannelSource() = default;

    bool dash = false;
    // Declared before the receiver, so the receiver (which reads the reader's FIFO) goes first.
    std::shared_ptr<StreamReader> transport;
    std::unique_ptr<VlcStreamReceiver> receiver;
};

// The production factory of stream channel sources.
StreamSourceFactory makeStreamChannelFactory(StreamChannelConfig config = {});
