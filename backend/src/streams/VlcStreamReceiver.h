#pragma once
#include "core/WorkerThread.h"
#include "streams/PcmCallback.h"
#include "streams/PcmResampler.h"
#include "streams/VideoState.h"
#include "streams/VlcReceiverTimings.h"

#include <Poco/Logger.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class StreamFifo;
class VlcInstance;
struct libvlc_media_player_t;

// Decodes one network stream with libVLC into blocks of interleaved float samples at the
// rate and channel count it was started with, handed to the PcmCallback, whatever the source
// sends and however often that changes on one connection: libVLC mixes to the channel count
// and hands over the source's own rate, which the receiver converts only while it differs
// (so a source at the channel's rate passes no resampler). Either libVLC opens
// the address itself (start: HLS, DASH, plain audio over HTTP), or it reads an MPEG transport
// stream from a StreamFifo that a stream reader fills (startFromFifo). A watchdog thread
// reconnects a player that ended, failed or stopped delivering audio, picks a preferred audio
// track once per connection (looking again each cycle until one is listed: a demuxer announces
// a transport stream's tracks one at a time) and records whether the stream carries video.
//
// Owned by the engine's channel record; start, startFromFifo and stop come from the engine's
// threads (one at a time). The FIFO is not owned: its owner keeps it alive until stop has
// returned. The callbacks run on libVLC's input and audio threads and never take vlcMutex,
// so stopping the player under that lock cannot wait on a callback that waits for it.
class VlcStreamReceiver {
public:
    // One track of libVLC's audio track list.
    struct AudioTrack {
        int id = 0;
        std::string name;
    };

    // Extra libVLC options are appended to the instance options; receivers with the same ones
    // share an instance (tests: the test CA's folder for GnuTLS). Starts nothing.
    VlcStreamReceiver(std::string name, PcmCallback audioCallback, VlcReceiverTimings timings = {},
                      std::vector<std::string> extraOptions = {});
    // Stops; never from the receiver's own watchdog thread.
    ~VlcStreamReceiver();

    VlcStreamReceiver(const VlcStreamReceiver&) = delete;
    VlcStreamReceiver& operator=(const VlcStreamReceiver&) = delete;

    // libVLC opens the address (an MRL when it holds "://", else a local path). A rate of 0
    // means 48000, a channel count of 0 means 2. A running receiver is stopped first. False,
    // with the receiver stopped, when libVLC could not be set up.
    bool start(const std::string& url, std::uint32_t sampleRate, std::uint32_t channels);
    // libVLC reads a transport stream from the FIFO; the same defaults and results. The
    // problem text names the source as `sourceName` (its masked address, say).
    bool startFromFifo(StreamFifo* fifo, std::uint32_t sampleRate, std::uint32_t channels,
                       const std::string& sourceName = "FIFO");
    // Ends the watchdog and the player and lets go of the shared libVLC instance; afterwards
    // no callback runs. Idempotent.
    void stop();
    // Any thread.
    VideoState videoState() const { return videoStateValue.load(); }
    // Bytes libVLC has taken from the FIFO since the receiver was made. Any thread.
    std::uint64_t fifoBytesRead() const { return fifoBytes.load(); }
    // Why no audio comes, from the watchdog's last reconnect; empty once a block has arrived
    // since (and before any reconnect). Any thread.
    std::string currentProblem() const;
    // The last change of the source's rate or channel count since the start, as logged
    // ("Stream format changed from ... to ..."); empty when there was none. Any thread.
    std::string formatChange() const;
    // "<rate> Hz / <channels> ch"
    static std::string formatText(std::uint32_t rate, std::uint32_t channels);

    // Signed 16-bit samples as floats in [-1, 1): s / 32768.
    static void convertSamples(const std::int16_t* in, std::size_t count, float* out);
    // The watchdog's reason to reconnect, or empty: the player ended, failed or stopped, or
    // its audio stalled (in FIFO mode only while bytes come: fifoBytes counts those waiting
    // in the FIFO and those libVLC took since its last block or open). lastAudioMs 0 means
    // the player was never opened; times in steady-clock milliseconds.
    static std::string reconnectReason(int playerState, bool fifoMode, std::uint64_t fifoBytes, bool audioStarted,
                                       std::int64_t lastAudioMs, std::int64_t nowMs, const VlcReceiverTimings& timings);
    // The preferred track of a list: the first whose name (in lower case) holds "stereo",
    // "2.0", "mp2", "german" or "deutsch"; ids of 0 or less never count. -1 for none.
    static int preferredAudioTrack(const std::vector<AudioTrack>& tracks);

private:
    // The audio-track choice of one connection: the tracks logged so far, and whether a
    // preferred one was selected (then the choice is over).
    struct TrackChoice {
        std::set<int> logged;
        bool made = false;
    };

    bool startWith(const std::vector<const char*>& options);
    bool _openMedia();      // vlcMutex held
    void releasePlayer();   // vlcMutex held
    void _watchdogLoop();
    void watchdogCycle(TrackChoice& choice);
    void _reconnect();
    std::string shownSource() const; // the masked address, or "FIFO"
    void setProblem(const std::string& text);
    // On libVLC's decoder thread, at each start of its audio output: the source's format.
    // False when its rate cannot be converted to the channel's.
    bool noteSourceFormat(std::uint32_t rate, std::uint32_t channelCount);
    // The converted frames the resampler still holds, to the callback (the format changes).
    void flushResampler();

    static int mediaOpenCb(void* opaque, void** data, std::uint64_t* size);
    static ssize_t mediaReadCb(void* data, unsigned char* buffer, std::size_t length);
    static int mediaSeekCb(void* data, std::uint64_t offset);
    static void mediaCloseCb(void* data);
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
    // Written by start and startFromFifo before any libVLC thread or the watchdog starts.
    std::string url;
    std::string fifoSourceName; // names the FIFO's source in the problem text
    std::atomic<StreamFifo*> fifo{nullptr};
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
    std::atomic<std::uint64_t> fifoBytes{0};
    // fifoBytes at the last block or open: bytes taken after it that gave no audio are a
    // stall (a decoder stuck on garbage drains the FIFO as fast as it fills).
    std::atomic<std::uint64_t> fifoBytesAtAudio{0};
    // A reconnect is under way or done and no block has come since: the first block writes
    // the "reconnected" line, so a player that opens on a dead source claims nothing.
    std::atomic<bool> awaitingAudioAfterReconnect{false};

    std::atomic<std::uint64_t> blocksReceived{0};

    mutable std::mutex problemMutex; // guards problem and problemAtBlock; never taken by a libVLC callback
    std::string problem;
    std::uint64_t problemAtBlock = 0; // a block after it clears the problem

    std::mutex vlcMutex; // guards instance and player and every libVLC call on them
    std::shared_ptr<VlcInstance> instance;
    std::vector<const char*> mediaOptions; // set on every media this receiver opens
    libvlc_media_player_t* player = nullptr;

    WorkerThread watchdog; // started by start/startFromFifo, stopped (its sleeps cut short) by stop

    std::vector<float> convertBuffer; // audio thread only; grown, never shrunk
    // libVLC's audio thread only (its setup, play and clean-up callbacks; the threads of one
    // player after another): the source's format at the last setup (0 before the first of
    // a start), and the converter while its rate differs from sampleRate.
    std::uint32_t sourceRate = 0;
    std::uint32_t sourceChannels = 0;
    std::unique_ptr<PcmResampler> resampler;

    mutable std::mutex formatMutex; // guards lastFormatChange alone
    std::string lastFormatChange;

    const VlcReceiverTimings timings;
    const std::vector<std::string> extraOptions;
};
