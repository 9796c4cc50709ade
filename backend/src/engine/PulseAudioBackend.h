#pragma once
#include "engine/AudioBackend.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class PulseMainLoop;
}

// The sound system through libpulse's asynchronous API: every session of the process shares
// the one connection and main-loop thread of platform::PulseMainLoop, and a capture stream is
// one record stream on it.
//
// - Blocks go to the callback straight from the client's receive buffer (shared memory with
//   the server where it offers it): the pointer handed over is the server's, not a copy. A
//   capture kept in 24 bits or fewer comes from the server in 24 bits (more time fits the
//   server's buffer) and is made floats in a buffer of the stream's, made at its open.
// - The server is asked for fragments of `fragment` and the callback is called when a
//   fragment's worth has arrived, so a channel wakes the loop and its writer tens of times a
//   second, not once for every packet a source posts.
// - A stream never follows its source elsewhere: it is opened so that the server may not
//   move it (the server then ends it when its source goes away), and a stream the server
//   moves anyway stops delivering from the moment of the move. A stream that ended or failed,
//   and every stream of a connection that died, no longer runs; the engine's watchdog then
//   reopens the channel on a new session.
// - A playback stream is filled from its callback whenever the server asks for more; a write
//   the server refuses ends it. It may follow its sink elsewhere.
// - A suspended source just stops delivering: the stream stays open (and says it is
//   suspended), and audio comes again when the source resumes.
// - A stop hands on what the client already received before it corks the stream.
//
// The callback runs on the loop's thread with the loop's lock held: it must not block (a
// block there holds up every channel). stopStream and closeStream take the lock, so when
// they return the callback is not running; they must not be called from the callback.
class PulseAudioBackend : public AudioBackend {
public:
    // How much audio the server gathers before it sends, and the most the session hands on
    // in one call.
    static constexpr std::chrono::milliseconds fragment{100};

    // On `loop` when given, else on the process's connection, made at the first call that
    // needs it.
    explicit PulseAudioBackend(std::shared_ptr<platform::PulseMainLoop> loop = nullptr);
    // The process's connection (platform::PulseMainLoop::shared); one made for the call is
    // logged with the priority its thread got.
    static std::shared_ptr<platform::PulseMainLoop> connect(std::string* error, std::chrono::milliseconds timeout);
    ~PulseAudioBackend() override;
    PulseAudioBackend(const PulseAudioBackend&) = delete;
    PulseAudioBackend& operator=(const PulseAudioBackend&) = delete;

    AudioResult deviceIds(std::vector<std::uint32_t>& ids) override;
    std::uint32_t defaultInputDevice() override;
    std::uint32_t defaultOutputDevice() override;
    AudioResult deviceInfo(std::uint32_t id, AudioDeviceInfo& info) override;
    AudioResult openCapture(const CaptureParams& params, CaptureCallback callback) override;
    AudioResult openOutput(const OutputParams& params, OutputCallback callback) override;
    AudioResult startStream() override;
    AudioResult stopStream() override;
    void closeStream() override;
    bool isStreamOpen() const override;
    bool isStreamRunning() const override;
    bool isStreamSuspended() const override;
    // The server's buffer for the record stream (its maxlength), in time.
    std::chrono::milliseconds heldBySystem() const override;
    // The connection's source events (platform::PulseMainLoop::sourceEvents).
    std::uint64_t deviceEvents() const override;

    struct Capture; // one record or playback stream, shared with the loop's callbacks

private:
    struct Device {
        AudioDeviceInfo info;
        std::string serverName; // the source or sink name, stable across a re-list
    };
    // The connection, made on first use and anew when the one held died.
    bool connected(std::string* error);
    // A record stream, or with `fill` a playback stream, on a device of this list.
    AudioResult open(const CaptureParams& params, CaptureCallback callback, OutputCallback fill);

    std::shared_ptr<platform::PulseMainLoop> loop;
    std::vector<Device> devices; // as this session listed them; the id is the index
    std::uint32_t defaultInput = 0;
    std::uint32_t defaultOutput = 0;
    std::unique_ptr<Capture> capture;
};
