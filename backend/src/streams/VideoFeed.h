#pragma once
#include "streams/HttpGet.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

class SocketInterrupter;

// Which of the video recorder's feeds delivered a block; the file messages name it.
enum class VideoFeedKind { Tee, Hls, Direct };

// Where a feed puts the video bytes it receives: the channel's hour files. The sink opens the
// first file, rolls over at the hour and logs what it does. Used on the recorder's thread.
class VideoBlockSink {
public:
    virtual ~VideoBlockSink() = default;
    // Opens a first file when none is open (the direct feed does so once it is answered);
    // false when it cannot be opened (logged).
    virtual bool openIfClosed(VideoFeedKind feed) = 0;
    // One block that has just arrived; opens or rolls over the file as needed. False when no
    // file could be opened for it (logged): the block is lost.
    virtual bool writeBlock(const char* data, std::size_t size, VideoFeedKind feed) = 0;
};

// What a feed needs of the recorder that runs it. The warning stamps outlive one feed's run:
// the HLS and direct feeds share the 20-second interval of their status warnings.
struct VideoFeedContext {
    std::string channelId;
    std::string streamUrl;        // with its credentials; masked in every message
    std::function<bool()> wanted; // the channel runs, records and logs video
    SocketInterrupter* interrupter = nullptr; // ends a transfer under way when the channel stops
    // The waits of the feeds; tests shorten them.
    struct Timings {
        std::chrono::milliseconds directStatusRetry{3000}; // after an answer other than 200
        std::chrono::milliseconds hlsStatusRetry{2000};
        std::chrono::milliseconds failureRetry{1000}; // direct feed: after a failed connection
        std::chrono::milliseconds hlsFailureRetry{2000};
        std::chrono::milliseconds firstBackoff{1000}; // direct feed: after a short transfer, doubling
        std::chrono::milliseconds longestBackoff{30000};
        std::chrono::milliseconds shortTransfer{10000};
    } timings;
    std::optional<std::chrono::steady_clock::time_point> lastStatusWarning;
    int lastWarnedStatus = 200;

    // Sleeps up to `duration` in steps of at most 100 ms while video is wanted; false when it
    // stopped being wanted.
    bool pause(std::chrono::milliseconds duration) const;
    // A GET of the feed's own: a 10-second time-out, interruptible by the channel's stop.
    HttpGet::Options httpOptions(const std::string& userAgent) const;
    // The status warning is due: none for 20 s, or (when asked) a status other than the last.
    bool statusWarningDue(int status, bool onChange);
};
