#pragma once
#include "core/WorkerThread.h"
#include "streams/PcmCallback.h"
#include "streams/SourceFormat.h"
#include "streams/StreamReceiver.h"
#include "streams/StreamReceiverTimings.h"

#include <Poco/Logger.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class VlcInstance;
struct libvlc_media_player_t;

// Decodes one network stream that libVLC opens from its address (HLS playlists, DASH
// manifests) into blocks of interleaved float samples at the rate and channel count it was
// started with, handed to the PcmCallback, whatever the source sends and however often that
// changes on one connection: libVLC mixes to the channel count and hands over the source's
// own rate, which the receiver converts only while it differs (so a source at the channel's
// rate passes no resampler). A watchdog thread reconnects a player that ended, failed or
// stopped delivering audio, picks a preferred audio track once per connection (looking again
// each cycle until one is listed: a demuxer announces a stream's tracks one at a time) and
// records whether the stream carries video.
//
// Owned by the channel's source; start and stop come from the engine's threads (one at a
// time). The callbacks run on libVLC's audio thread and never take vlcMutex, so stopping the
// player under that lock cannot wait on a callback that waits for it.
class VlcStreamReceiver : public StreamReceiver {
public:
    // Extra libVLC options are appended to the instance options; receivers with the same ones
    // share an instance (tests: the test CA's folder for GnuTLS). Starts nothing.
    VlcStreamReceiver(std::string name, PcmCallback audioCallback, StreamReceiverTimings timings = {},
                      std::vector<std::string> extraOptions = {});
    // Stops; never from the receiver's own watchdog thread.
    ~VlcStreamReceiver() override;

    VlcStreamReceiver(const VlcStreamReceiver&) = delete;
    VlcStreamReceiver& operator=(const VlcStreamReceiver&) = delete;

    // libVLC opens the address (an MRL when it holds "://", else a local path). A rate of 0
    // means 48000, a channel count of 0 means 2. A running receiver is stopped first. False,
    // with the receiver stopped, when libVLC could not be set up.
    bool start(const std::string& url, std::uint32_t sampleRate, std::uint32_t channels);
    // Ends the watchdog and the player and lets go of the shared libVLC instance; afterwards
    // no callback runs. Idempotent.
    void stop() override;
    // Any thread.
    VideoState videoState() const override { return videoStateValue.load(); }
    // Why no audio comes, from the watchdog's last reconnect; empty once a block has arrived
    // since (and before any reconnect). Any thread.
    std::string currentProblem() const override;
    // The last change of the source's rate or channel count since the start. Any thread.
    std::string formatChange() const override { return format.lastChange(); }

    // Signed 16-bit samples as floats in [-1, 1): s / 32768.
    static void convertSamples(const std::int16_t* in, std::size_t count, float* out);
    // The watchdog's reason to reconnect, in words, or empty: the player ended, failed or
    // stopped, or its audio stalled. lastAudioMs 0 means the player was never opened; times
    // in steady-clock milliseconds.
    static std::string reconnectReason(int playerState, bool audioStarted, std::int64_t lastAudioMs, std::int64_t nowMs,
                                       const StreamReceiverTimings& timings);

private:
    // The audio-track choice of one connection: the tracks logged so far, and whether a
    // preferred one was selected (then the choice is over).
    struct TrackChoice {
        std::set<int> logged;
        bool made = false;
    };

    bool _openMedia();      // vlcMutex held
    void releasePlayer();   // vlcMutex held
    void _watchdogLoop();
    void watchdogCycle(TrackChoice& choice);
    void _reconnect();
    void setProblem(const std::string& text);

    static int audioSetupCb(void** data, char* format, unsigned* rate, unsigned* channels);
    static void audioCleanupCb(void* data);
    static void audioPlayCb(void* data, const void* samples, unsigned count, std::int64_t pts);
    static void audioNoOpCb(void* data, std::int64_t pts);
    // A block of the open player: the stall clock restarts, and the first one since the open
    // says audio flows (and that a reconnect succeeded).
    void noteNewBlock(unsigned count);
    static void audioDrainCb(void* data);

    const std::string name;
    const PcmCallback audioCallback;
    // Written by start before any libVLC thread or the watchdog starts.
    std::string url;
    std::string shownUrl; // masked and escaped
    std::uint32_t sampleRate = 48000;
    std::uint32_t channels = 2;
    Poco::Logger& logger;

    std::atomic<bool> active{false};       // false: the audio callback drops every block
    std::atomic<bool> running{false};      // false: the watchdog ends, reconnects and reads give up
    // A reconnect tears the player down: reads give up, and its blocks count for no player.
    std::atomic<bool> reconnecting{false};
    std::atomic<bool> audioStarted{false}; // a block arrived since the media was opened
    std::atomic<std::int64_t> lastAudioMs{0};
    std::atomic<VideoState> videoStateValue{VideoState::Undecided};
    // A reconnect is under way or done and no block has come since: the first block writes
    // the "reconnected" line, so a player that opens on a dead source claims nothing.
    std::atomic<bool> awaitingAudioAfterReconnect{false};

    std::atomic<std::uint64_t> blocksReceived{0};

    mutable std::mutex problemMutex; // guards problem and problemAtBlock; never taken by a libVLC callback
    std::string problem;
    std::uint64_t problemAtBlock = 0; // a block after it clears the problem

    std::mutex vlcMutex; // guards instance and player and every libVLC call on them
    std::shared_ptr<VlcInstance> instance;
    libvlc_media_player_t* player = nullptr;

    WorkerThread watchdog; // started by start, stopped (its sleeps cut short) by stop

    std::vector<float> convertBuffer; // audio thread only; grown, never shrunk
    // libVLC's audio thread only (its setup, play and clean-up callbacks; the threads of one
    // player after another), but lastChange.
    SourceFormat format;

    const StreamReceiverTimings timings;
    const std::vector<std::string> extraOptions;
};
