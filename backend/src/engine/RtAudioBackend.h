#pragma once
#include "engine/AudioBackend.h"

#include <memory>

class RtAudio;

// The sound system through RtAudio 5.2: one session is one RtAudio object on the PulseAudio
// API or on ALSA (see AudioBackendChoice for which one the logger takes).
//
// What the library leaves to its user, and this adapter does:
// - errors are exceptions (or calls of an error callback once a stream is open): they become
//   AudioResult codes with the library's text;
// - the PulseAudio API keeps its device table in one static that every enumeration clears
//   and refills and every open indexes: one process-wide lock covers enumeration and opening,
//   and a session lists the devices once and opens by what it listed;
// - a capture stream whose reads fail, or an output stream whose writes fail, is called back again and again with the previous
//   buffer: such a stream stops delivering and aborts, so it no longer runs;
// - PulseAudio moves a capture stream to another source when its own goes away: the stream
//   is watched, and one that left its source stops delivering the same way;
// - the first callback after a start carries a buffer that nothing was read into: dropped;
// - stopping waits for a read that a stalled source never finishes: after a while the
//   stream is ended on the server, and as a last resort the object is left to a thread.
class RtAudioBackend : public AudioBackend {
public:
    enum class Api { Pulse, Alsa };

    // On ALSA because the PulseAudio server could not be reached: `serverProblem` says why.
    explicit RtAudioBackend(Api api, std::string serverProblem = std::string());
    ~RtAudioBackend() override;

    // The API a new session takes now: Pulse when the server answers, ALSA otherwise.
    static Api chooseApi();

    Api api() const { return api_; }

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
    std::string serverProblem() const override { return serverProblem_; }
    bool serverReachableNow() const override;

    struct Stream; // shared with the library's capture thread

private:
    AudioResult enumerateLocked(std::vector<AudioDeviceInfo>& devices, std::uint32_t& defaultInput,
                                std::uint32_t& defaultOutput);
    // Opens the device this session listed, as a capture or an output stream.
    AudioResult openListed(const CaptureParams& params, bool output);
    // Runs stop (and close) off the caller's thread; see the class comment.
    void endStream(bool close);

    Api api_;
    std::string serverProblem_;
    std::shared_ptr<Stream> stream;
    std::vector<AudioDeviceInfo> devices; // as this session listed them; the id is the index
    std::uint32_t defaultInput = 0;
    std::uint32_t defaultOutput = 0;
    bool listed = false;
    std::string listError;
};
