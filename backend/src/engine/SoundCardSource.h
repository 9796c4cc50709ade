#pragma once
#include "engine/AudioBackend.h"
#include "engine/ChannelSource.h"

#include <Poco/Logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The input of one sound-card channel: the choice of the configured device, the capture
// stream on it through the audio back end, and its restart when the stream stops or stays
// silent far longer than a sound server holds audio. A source whose sound server cannot be
// reached at the open waits for it (the channel runs, showing why it records nothing) and
// opens its stream as soon as the server answers; a card that went away is tried again the
// moment the sound system's devices change, and every restart interval besides. Owned by its Channel. The engine opens
// and starts it under its channel lock while the channel's writer thread already runs; the
// writer thread watches it, but only once the start is done; stop runs after that thread
// was joined. The session is used under its own lock.
// Only the configured device is ever recorded: a name that fits nothing, or several devices,
// is an error, never a reason to take another device.
class SoundCardSource : public ChannelSource {
public:
    // What the open needs. The channel that owns the source holds the referenced fields and
    // outlives it.
    struct Request {
        std::string channelId;
        std::string deviceName; // empty: the default input
        // The channel count the channel records, and the one captured: the open (and every
        // restart) takes the device's inputs when it has fewer, and the channel copies them
        // to the rest. The rate: a refused rate falls back to the device's own. Read by
        // other threads.
        int channels = 2;
        std::atomic<int>& captureChannels;
        std::atomic<int>& sampleRate;
        int bitDepth = 24; // of the samples stored; the capture keeps that precision
        // The channel runs; a restart gives up once it is cleared.
        const std::atomic<bool>& running;
        std::int64_t now = 0; // clock ticks; the first restart waits one interval from here
        std::chrono::milliseconds restartInterval{3000};
        // A stream that runs but has delivered nothing for this long is reopened.
        std::chrono::milliseconds silentReopenAfter{20000};
    };

    // What an open gives: the source, or why there is none, in the text the channel shows.
    struct Opened {
        std::unique_ptr<SoundCardSource> source; // null when the open failed
        std::string error;
        // The open ended before it asked for a stream: the sound system's lists, or a
        // configuration that cannot be met (the name fits none or several devices, no
        // inputs). Not logged; a device that refused the stream was logged here.
        bool refused = false;
    };

    // Chooses the device and opens its capture stream (not started). An exception of the
    // back end passes through.
    static Opened open(const Request& request, AudioBackendFactory backends, CaptureCallback callback);
    ~SoundCardSource() override;

    // Starts the opened stream (a source waiting for its server has none yet: it is started
    // once the server answers); false with the reason in *error (logged). Until it returned
    // true the watch leaves the source alone.
    bool start(std::string* error);

    // Stops and closes the capture stream; throws with the back end's reason when the stop
    // failed (the stream is closed anyway).
    void stop() override;
    // A card whose stream stopped, or whose running stream (not suspended) delivered nothing
    // for the silent-reopen time, is reopened on the device of the very name the open chose,
    // at most once per restart interval, and besides at once when the sound system's devices
    // changed since the last attempt, or, while its server could not be reached, as soon as
    // it can (looked at every tenth of a second). Late audio alone never reopens it: the
    // sound server still holds it.
    bool watch(std::int64_t now, std::int64_t quietMs, const std::function<void()>& ended) override;
    Silence knownSilence() const override;
    VideoState videoState() const override { return VideoState::NoVideo; }
    // The sound server cannot be reached, the device went away, or its name now fits
    // several devices.
    std::string downProblem() const override;
    std::string openedDeviceName() const override { return openedDevice; }
    // A card with fewer inputs than the channel records: what is captured and how it is
    // recorded.
    std::string formatChange() const override;
    // How much audio the sound system keeps for the opened stream while this process does
    // not take it; 0 when the back end cannot tell.
    std::chrono::milliseconds serverHolds() const;

    // The back end's devices with inputs (or with outputs); never throws: a failure is
    // logged and gives what was listed so far.
    static std::vector<AudioDeviceInfo> listDevices(const AudioBackendFactory& backends, bool inputs);

private:
    SoundCardSource(const Request& request, AudioBackendFactory backends, CaptureCallback callback);

    AudioResult openCaptureStream(AudioBackend& audio, std::uint32_t deviceId, const AudioDeviceInfo& device,
                                  bool restart);
    // With sessionMutex held.
    bool restartLocked(const std::function<void()>& ended);
    // Whether a restart is due now (with sessionMutex held).
    bool restartDueLocked(std::int64_t now);
    // The text of a server that cannot be reached; sets it as the problem.
    std::string noteServerMissing(const std::string& why);
    // That text while the server is missing; empty otherwise.
    std::string serverProblem() const;
    // Stops and closes the stream and lets the session go; the stop's result. With
    // sessionMutex held.
    AudioResult endSessionLocked();

    const std::string channelId;
    const std::string deviceName;
    const int channels;              // recorded
    std::atomic<int>& captureChannels; // captured
    std::atomic<int>& sampleRate;
    const std::atomic<bool>& running;
    const int bitDepth;
    const std::chrono::milliseconds restartInterval;
    const std::chrono::milliseconds silentReopenAfter;
    const AudioBackendFactory backends;
    const CaptureCallback callback;
    const std::string prefix; // "Channel <id>: " for the log
    Poco::Logger& logger;

    // The session with the open stream: the open and start, the writer thread's watch and
    // restarts, and the stop use it under this lock.
    mutable std::mutex sessionMutex;
    std::unique_ptr<AudioBackend> session;
    // The start returned true: from now on the watch may restart the stream.
    std::atomic<bool> started{false};
    // The name of the device the open chose; a restart reopens only a device of exactly this
    // name, never another one that also matches the configured name.
    std::string openedDevice;
    std::int64_t lastRestartAttempt = 0; // writer thread
    std::uint64_t devicesAtAttempt = 0;  // the session's device events at the last attempt
    std::int64_t lastServerLook = 0;     // clock ticks of the last look for the missing server
    static constexpr std::chrono::milliseconds serverLookInterval{100};

    mutable std::mutex problemMutex;
    std::string serverMissing; // why the sound server could not be reached, at the open or a restart
    bool deviceGone = false;  // the configured device was missing at a restart
    std::string ambiguity;    // the device name fitted several devices at a restart
};
