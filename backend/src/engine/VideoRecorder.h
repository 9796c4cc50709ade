#pragma once
#include "engine/Clock.h"
#include "engine/VideoSegmentFile.h"
#include "streams/DirectVideoFeed.h"
#include "streams/SocketInterrupter.h"
#include "streams/VideoFeed.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class SettingsStore;
class StreamReader;

// The video logging of one stream channel: a thread of its own that sleeps while video is not
// wanted and, while the channel records with logVideo on, writes the stream's transport
// stream into the channel's hour files. The bytes come from the reader's tee when the engine
// reads the stream itself, else from HLS polling (a playlist) or a connection of its own.
// A stream that carries no video (the probe found audio only) or a DASH manifest logs none.
// Owned by its Channel: started when its source is open, stopped with the channel.
class VideoRecorder {
public:
    // How the channel's source reads the stream now: asked on every pass, since a new probe
    // can move a channel from the reader to libVLC opening the address itself.
    struct Route {
        // The transport reader; null when the decoder opens the address itself.
        std::shared_ptr<StreamReader> reader;
        bool isDash = false;
        bool audioOnly = false;   // the probe found no video: nothing to keep
        bool hlsPlaylist = false; // the probe found a playlist behind an address without ".m3u8"
    };
    struct Channel {
        std::string channelId;
        std::string streamUrl; // with its credentials
        std::function<Route()> route; // null: no reader, nothing probed
    };

    VideoRecorder(SettingsStore& settings, std::shared_ptr<const Clock> clock, Channel channel,
                  const std::atomic<bool>& recording, const std::atomic<bool>& shutdownStarted);
    ~VideoRecorder(); // stops
    VideoRecorder(const VideoRecorder&) = delete;
    VideoRecorder& operator=(const VideoRecorder&) = delete;

    void start();
    // The recording switch changed: an idle wait ends at once.
    void wake();
    // Ends the thread: an idle wait at once, a tee pass within 200 ms (at once when the
    // reader's FIFOs are closed), a transfer under way when its socket is shut down.
    void stop();

private:
    void run();
    void loop();
    Route route() const;
    bool wanted() const;
    bool wanted(const Route& now) const;
    void idle();
    void teePass(StreamReader& reader);

    SettingsStore& settings;
    const std::shared_ptr<const Clock> clock;
    const Channel channel;
    const std::atomic<bool>& recording;
    const std::atomic<bool>& shutdownStarted;

    std::atomic<bool> running{false};
    std::mutex videoMutex; // only for the idle wait
    std::condition_variable videoCv;
    SocketInterrupter interrupter;
    std::thread thread;

    // The thread's own.
    VideoSegmentFile file;
    VideoFeedContext feeds;
    DirectVideoFeed direct;
};
