#pragma once
#include "core/WorkerThread.h"
#include "engine/ChannelSource.h"
#include "streams/SocketInterrupter.h"
#include "streams/StreamTimings.h"
#include "streams/VlcReceiverTimings.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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
DecodingPath chooseDecodingPath(const std::string& url, TransportMode transportMode);

// What the production stream sources run with; the defaults are the production values.
struct StreamChannelConfig {
    StreamTimings readerTimings;
    VlcReceiverTimings receiverTimings;
    std::vector<std::string> vlcOptions; // appended to libVLC's options (tests: a trust folder)
    // Each step of a new probe of an address whose FIFO path decodes nothing.
    std::chrono::milliseconds probeTimeout{3000};
};

// The input of one stream channel: a VlcStreamReceiver, and in front of it a StreamReader
// when the engine reads the transport stream itself. Owned by its Channel; the engine calls
// it under its channel lock, the writer thread and the status read the problem text and the
// video state from other threads.
//
// A watch thread checks that audio is decoded: when none comes for noDecodedAudioAfter, the
// problem text says so ("No audio from <address>: ..."), also while a connection that gave
// audio goes on with garbage. On the reader path it counts only while bytes go in (a silent
// source is the reader's to report): an address that was taken for a transport stream only
// because its probe failed may carry plain audio, which libVLC does not decode from the
// FIFO, so an http(s) address is probed again (at most once per reprobeInterval); when the
// probe now names a kind that libVLC opens from the address, the source stops its reader and
// restarts its receiver that way. Otherwise the reader drops its connection and opens a new
// one, once per such window: a server that keeps one connection open and sends garbage is
// met again on a new connection.
class StreamChannelSource : public ChannelSource {
public:
    // Builds and starts the source for the request; null with the reason in *error (the
    // address masked) when the address is unusable or libVLC does not start. Logs the start
    // on the logger "AudioEngine".
    static std::unique_ptr<StreamChannelSource> create(const StreamSourceRequest& request, PcmCallback onPcm,
                                                       const StreamChannelConfig& config, std::string* error);
    ~StreamChannelSource() override;

    // Ends the watch thread (a probe under way is cut short), then stops the reader: its
    // FIFOs close, so libVLC's reads end.
    void stopTransport() override;
    // Stops the receiver; no callback runs after it.
    void stop() override;
    bool isDash() const override { return dash; }
    TransportMode transportMode() const override;
    VideoState videoState() const override;
    // The reader's problem, else the watch's (no audio decoded), else the receiver's (why its
    // watchdog reconnects while no audio comes).
    std::string currentProblem() const override;
    std::string formatChange() const override;

    // Null in URL mode (also after a switch to it).
    std::shared_ptr<StreamReader> reader() const override;

private:
    StreamChannelSource(const StreamSourceRequest& request, const StreamChannelConfig& config);

    bool startUrlPath(const DecodingPath& path);
    bool startFifoPath();
    void watchLoop();
    // After a new probe: false when the channel stays on the reader path.
    bool switchToUrlPath(const DecodingPath& path, TransportMode mode);
    void setWatchProblem(const std::string& text);

    const StreamSourceRequest request;
    const StreamChannelConfig config;
    const std::string shownUrl; // masked and escaped
    const std::string logId;
    std::atomic<bool> dash{false};
    // Steady-clock milliseconds of the last decoded block; 0 before the first.
    std::atomic<std::int64_t> lastAudioMs{0};

    mutable std::mutex transportMutex; // guards the transport pointer and mode (the watch replaces them)
    // Declared before the receiver, so the receiver (which reads the reader's FIFO) goes first.
    std::shared_ptr<StreamReader> transport;
    // Changes together with the transport, so a reader of both never sees the reader gone
    // under the old verdict.
    TransportMode mode;
    std::unique_ptr<VlcStreamReceiver> receiver;

    mutable std::mutex problemMutex;
    std::string watchProblem;

    SocketInterrupter probeInterrupter;
    WorkerThread watchWorker; // stopped by stopTransport, which cuts a probe short
};

// The production factory of stream channel sources.
StreamSourceFactory makeStreamChannelFactory(StreamChannelConfig config = {});
