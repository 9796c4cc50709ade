#pragma once
#include "streams/VideoFeed.h"

#include <chrono>

// The video of a stream that the decoder opens by itself and that is no HLS playlist: a
// connection of the recorder's own to the address, whose body goes to the sink as it comes
// in 64 KiB blocks. One object lives as long as the recorder's thread; each connect() is one
// connection, and the next follows when it returns. Runs on the video recorder's thread.
class DirectVideoFeed {
public:
    DirectVideoFeed(VideoFeedContext& context, VideoBlockSink& sink);

    // One connection, and the wait before the next (VideoFeedContext::Timings): none after a
    // long transfer; after one that ended within 10 s or a file that could not be opened, 1 s
    // doubling up to 30 s, so a server that answers and hangs up at once is not hammered; 3 s
    // after an answer other than 200 and 1 s after a failed connection.
    void connect();

private:
    void transfer(); // throws what the connection throws
    void backOff(bool quick);

    VideoFeedContext& ctx;
    VideoBlockSink& sink;
    std::chrono::milliseconds backoff{0};
};
