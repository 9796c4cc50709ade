#pragma once
#include "core/OwnPortGuard.h"
#include "streams/LossWindow.h"
#include "streams/SocketInterrupter.h"
#include "streams/StreamAddress.h"
#include "streams/StreamFifo.h"
#include "streams/StreamTimings.h"

#include <Poco/Logger.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Receives one stream channel's transport stream on a thread of its own and hands it out in
// shared chunks: to the main FIFO (decoded by the stream receiver), to the tee FIFO while the
// tee is on (the video recorder) and to every subscriber FIFO (live previews). It keeps the
// source's current problem and never gives up while it runs.
//
// Owned in shared ownership by the engine's channel record (a preview may hold a second
// owner); it must outlive the receiver that reads mainFifo. start, stop and setTeeEnabled
// come from the engine's threads; the ingest loop runs on the reader's own thread. Everything
// else may be asked from any thread.
class StreamReader {
public:
    // No HTTP connection goes to the ports the guard names on this machine or to a
    // link-local host, whether the address or a redirect names it: that is the problem then.
    StreamReader(std::string channelId, StreamAddress address, StreamTimings timings = {},
                 OwnPortGuard guard = OwnPortGuard(nullptr));
    ~StreamReader(); // stops

    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Stops a running reader first. False (and nothing started) for an empty address; else
    // empties and reopens the main and tee FIFOs and starts the thread.
    bool start();
    // Ends the thread and closes every FIFO (consumers drain what is queued, then get 0 or
    // null at once); the subscriber list is emptied. A pending receive is interrupted, a
    // connection attempt ends within its time-out. Idempotent; never from the reader's thread.
    void stop();
    // Drops the HTTP connection being read and opens a new one, as after the source ended:
    // a server that keeps one connection open and sends what decodes to nothing may send
    // audio on a new one. Any thread; heeded at the next chunk. Datagram and RTSP sources
    // have their own no-data restarts.
    void reconnect() { reconnectAsked = true; }
    // Switching off empties the tee FIFO; chunks delivered while off never reach it.
    void setTeeEnabled(bool on);
    // A new 8 MiB FIFO that receives every chunk delivered from now on.
    std::shared_ptr<StreamFifo> addSubscriber();
    // Closes the FIFO (waking its consumer) and drops it from the list; null is ignored.
    void removeSubscriber(const std::shared_ptr<StreamFifo>& fifo);
    // How many subscriber FIFOs are in the list (a preview that left gave its FIFO back).
    std::size_t subscriberCount();

    // From start until stop; previews and the video recorder end their loops when it turns
    // false.
    bool isRunning() const { return running; }
    bool teeEnabled() const { return tee; }
    // What the decoder reads (32 MiB), and what the video recorder takes while the tee is on.
    // Both live as long as the reader.
    StreamFifo& mainFifo() { return main; }
    StreamFifo& teeFifo() { return teeQueue; }
    // Empty, or the text of the source's current problem (addresses masked).
    std::string problem() const;
    // RTP packets missing from the sequence in the last minute (udp and RTSP sources: 0).
    std::uint64_t rtpPacketsLostLastMinute() const;
    // Connections (or, for datagram and RTSP sources, opened sockets and relays) that
    // delivered; each one after the first is a gap in the stream.
    std::uint64_t connections() const { return connectionCount; }
    const StreamAddress& address() const { return source; }

private:
    void _threadMain();
    void _runHttp();
    void _runDatagram();
    void _runRtsp();
    void _idleWithProblem(const std::string& text);

    // Reader thread only.
    // beginsAnew: the first chunk of a connection after the first.
    void _deliver(const StreamChunk& chunk, bool beginsAnew = false);
    // The redirect an answer ended on, in words (a loop, or an address of another kind).
    std::string _redirectProblem(const class HttpGet& get, int status) const;
    void _noteRtpLoss(std::uint64_t lost);
    void _reportProblem(const std::string& text);
    void _clearProblem();
    void _logWarning(const std::string& text);
    // Sleeps in steps; false when the reader was stopped meanwhile.
    bool _wait(std::chrono::milliseconds duration);
    // A time constant as the problem texts give it ("10", "0.4").
    static std::string _seconds(std::chrono::milliseconds duration);

    const std::string channelId;
    const StreamAddress source;
    const StreamTimings timings;
    const OwnPortGuard guard;
    const std::string shownUrl; // masked and escaped, for every log line and problem text
    Poco::Logger& logger;
    std::atomic<bool> running{false};
    std::atomic<bool> tee{false};
    std::atomic<bool> keepRunning{false};
    std::atomic<std::uint64_t> connectionCount{0};
    StreamFifo main{StreamFifo::kDefaultCapacity};
    StreamFifo teeQueue{StreamFifo::kDefaultCapacity};

    mutable std::mutex problemMutex; // guards currentProblem and rtpLoss
    std::string currentProblem;
    LossWindow rtpLoss;
    std::atomic<bool> reconnectAsked{false}; // cleared when a connection is made
    std::mutex controlMutex; // serialises start and stop
    std::thread thread;
    SocketInterrupter interrupter;

    std::mutex subscribersMutex; // taken before a FIFO's own lock, never after
    std::vector<std::shared_ptr<StreamFifo>> subscribers;

    // Reader thread only.
    std::string lastLoggedProblem;
    std::chrono::steady_clock::time_point lastProblemLogTime{};
};
