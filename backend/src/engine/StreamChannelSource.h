#pragma once
#include "core/WorkerThread.h"
#include "engine/ChannelSource.h"
#include "streams/SocketInterrupter.h"
#include "streams/StreamReceiver.h"
#include "streams/StreamReceiverTimings.h"
#include "streams/StreamTimings.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class StreamReader;

// How a stream channel is decoded: libVLC opens the address itself (HLS, DASH), or the
// engine's stream reader fills a FIFO that libav decodes on one thread: the transport-stream
// path, and plain audio over http(s), whose reader serves the decoder alone (no video, and
// previews fetch from the host themselves).
struct DecodingPath {
    bool vlc = false;       // libVLC opens the address
    bool audioOnly = false; // plain audio: the reader is the decoder's alone
    bool dash = false;      // a DASH manifest: by its address, or so probed
    std::string label;      // "HLS", "DASH (audio only)", "audio-only"; empty for transport streams
};

// The path for an address and the probe's transportMode: HLS playlists (".m3u8" anywhere in
// an http or https address, or so probed) and DASH manifests through libVLC, probed
// audio-only streams through a reader of their own, everything else (transport streams,
// undecided, udp, rtp, rtsp) through the reader that previews and the video log share.
DecodingPath chooseDecodingPath(const StreamAddress& address, TransportMode transportMode);

// What the production stream sources run with; the defaults are the production values.
struct StreamChannelConfig {
    StreamTimings readerTimings;
    StreamReceiverTimings receiverTimings;
    std::vector<std::string> vlcOptions; // appended to libVLC's options (tests: a trust folder)
    // Each step of a new probe of an address whose FIFO path decodes nothing.
    std::chrono::milliseconds probeTimeout{3000};
};

// The input of one stream channel: a StreamReceiver, and in front of it a StreamReader when
// the engine reads the stream itself. Owned by its Channel; the engine calls it under its
// channel lock, the writer thread and the status read the problem text and the video state
// from other threads.
//
// Its problem is, in this order: the reader's (the source cannot be reached, sends nothing),
// the watch's (no audio decoded), the decoder's (why it opens the stream afresh), what the
// stream lost in the last minute ("N packets lost in the last minute ..."), and a source that
// delivers less than real time ("... the source delivers 50 % of real time ..."); each
// clears when its cause is gone.
//
// A watch thread checks that audio is decoded: when none comes for noDecodedAudioAfter, the
// problem text says so ("No audio from <address>: ..."), also while a connection that gave
// audio goes on with garbage. On the reader path it counts only while bytes go in (a silent
// source is the reader's to report): an address that was taken for a stream of its own only
// because its probe failed may be a playlist or manifest, so an http(s) address is probed
// again (at most once per reprobeInterval); when the probe now names a kind that libVLC opens
// from the address, the source stops its reader and decodes that way. Otherwise the reader
// drops its connection and opens a new one, once per such window: a server that keeps one
// connection open and sends garbage is met again on a new connection.
class StreamChannelSource : public ChannelSource {
public:
    // Builds and starts the source for the request; null with the reason in *error (the
    // address masked) when the address is unusable or the decoder does not start. Logs the
    // start on the logger "AudioEngine".
    static std::unique_ptr<StreamChannelSource> create(const StreamSourceRequest& request, PcmCallback onPcm,
                                                       const StreamChannelConfig& config, std::string* error);
    ~StreamChannelSource() override;

    // Ends the watch thread (a probe under way is cut short), then stops the reader: its
    // FIFOs close, so the decoder's reads end.
    void stopTransport() override;
    // Stops the receiver; no callback runs after it.
    void stop() override;
    bool isDash() const override { return dash; }
    TransportMode transportMode() const override;
    VideoState videoState() const override;
    std::string currentProblem() const override;
    std::string formatChange() const override;

    // Null when libVLC opens the address and for plain audio.
    std::shared_ptr<StreamReader> reader() const override;
    // The decoder's gaps in the stream's own time since the last call (a new connection of
    // the reader among them).
    std::vector<StreamGap> takeGaps() override;
    bool reportsGaps() const override;

private:
    StreamChannelSource(const StreamSourceRequest& request, const StreamChannelConfig& config, PcmCallback onPcm);

    bool startVlcPath(const DecodingPath& path);
    bool startReaderPath(const DecodingPath& path, std::string* error);
    void watchLoop();
    // After a new probe: false when the channel stays on the reader path.
    bool switchToVlcPath(const DecodingPath& path, TransportMode mode);
    void setWatchProblem(const std::string& text);
    // What the stream lost, and how fast its source delivers, in words; empty while clean.
    std::string qualityProblem() const;
    std::shared_ptr<StreamReader> ownReader() const; // also the plain-audio one
    std::shared_ptr<StreamReceiver> currentReceiver() const;

    const StreamSourceRequest request;
    const StreamChannelConfig config;
    const PcmCallback onPcm;
    const std::string shownUrl; // masked and escaped
    const std::string logId;
    std::atomic<bool> dash{false};
    // Steady-clock milliseconds of the last decoded block; 0 before the first.
    std::atomic<std::int64_t> lastAudioMs{0};

    mutable std::mutex transportMutex; // guards the transport and receiver pointers, the sharing and the mode
    // Declared before the receiver, so the receiver (which reads the reader's FIFO) goes first.
    std::shared_ptr<StreamReader> transport;
    bool transportShared = false; // previews and the video log may take it
    // Changes together with the transport, so a reader of both never sees the reader gone
    // under the old verdict.
    TransportMode mode;
    std::shared_ptr<StreamReceiver> receiver; // replaced by the watch on a switch to libVLC

    mutable std::mutex problemMutex;
    std::string watchProblem;

    SocketInterrupter probeInterrupter;
    WorkerThread watchWorker; // stopped by stopTransport, which cuts a probe short
};

// The production factory of stream channel sources.
StreamSourceFactory makeStreamChannelFactory(StreamChannelConfig config = {});
