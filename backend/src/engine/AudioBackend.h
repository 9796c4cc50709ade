#pragma once
#include "engine/ChannelStatus.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Result of a call into the sound system: a code (0 success) and the back end's own text.
// The codes follow the audio library's error kinds; audioErrorText names them.
struct AudioResult {
    enum Code : int {
        Ok = 0,
        Warning = 1,
        UnknownError = 2,
        NoDevicesFound = 3,
        InvalidDevice = 4,
        DeviceDisconnected = 5,
        MemoryError = 6,
        InvalidParameter = 7,
        InvalidUse = 8,
        DriverError = 9,
        SystemError = 10,
        ThreadError = 11,
    };
    int code = Ok;
    std::string text; // the back end's current error text; may be empty

    bool ok() const { return code == Ok; }
    static AudioResult failure(int code, std::string text) { return {code, std::move(text)}; }
};

// The code's name, then " -- " and the back end's text when there is one
// ("device disconnected -- ..."); any code outside the table is an "unspecified error".
std::string audioErrorText(const AudioResult& result);

// How a capture stream is opened: interleaved 32-bit float frames from `channels` inputs of
// the device, starting at `firstChannel`. `significantBits`: the precision the audio is kept
// in (16 or 24 bits for what is stored as such); a back end may carry it from the sound
// system in that precision, so that the system's buffers hold more time, and still hands it
// over as floats.
struct CaptureParams {
    std::uint32_t deviceId = 0;
    int channels = 2;
    int firstChannel = 0;
    int sampleRate = 48000;
    unsigned bufferFrames = 1024; // asked for; the back end may deliver another block size
    int numberOfBuffers = 4;
    int significantBits = 32;
    std::string streamName; // shown by the sound system ("vexmora.logger.<sanitized id>")
};

// An output stream is opened with the same parameters: `channels` outputs from `firstChannel`.
using OutputParams = CaptureParams;

// Called on the back end's own playback thread to fill `frames` interleaved frames in the
// opened channel count; it must write every sample (zeros when it has nothing). Must not block.
using OutputCallback = std::function<void(float* samples, unsigned frames)>;

// Called on the back end's own capture thread with one block of `frames` interleaved frames
// in the opened channel count; the pointer is valid only during the call. Must not block.
using CaptureCallback = std::function<void(const float* samples, unsigned frames)>;

// One session with the sound system, the equivalent of one audio-library object: it
// enumerates the devices and holds at most one open stream, capture or output. The engine makes a new
// session for every device list, every channel open and every restart (AudioBackendFactory),
// so device ids are valid only within the session that listed them. A session is used by one
// thread at a time; different sessions may be used from different threads at once.
// Destroying a session stops and closes its stream.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    // The ids of every device of this enumeration, in the back end's order; an empty list
    // when the machine has none.
    virtual AudioResult deviceIds(std::vector<std::uint32_t>& ids) = 0;
    virtual std::uint32_t defaultInputDevice() = 0;
    virtual std::uint32_t defaultOutputDevice() = 0;
    // One device; a device that cannot be queried gives a failure with the reason.
    virtual AudioResult deviceInfo(std::uint32_t id, AudioDeviceInfo& info) = 0;

    // Opens the capture stream (not started). The callback is kept until the stream closes.
    virtual AudioResult openCapture(const CaptureParams& params, CaptureCallback callback) = 0;
    // Opens an output stream (not started) the same way. A write the sound system refuses
    // ends the stream: it no longer runs, like a capture stream whose reads fail.
    virtual AudioResult openOutput(const OutputParams& params, OutputCallback callback) = 0;
    virtual AudioResult startStream() = 0;
    // When it returns, the callback is not running and will not be called again until the
    // next start. A capture stream first hands on what the sound system already delivered
    // to this process, so that a reopen loses none of it.
    virtual AudioResult stopStream() = 0;
    virtual void closeStream() = 0;
    virtual bool isStreamOpen() const = 0;
    virtual bool isStreamRunning() const = 0;
    // The sound system suspended the stream's device: the stream stays open and running but
    // delivers nothing until the device resumes. False where the back end cannot tell.
    virtual bool isStreamSuspended() const { return false; }
    // How much audio the sound system keeps for the open capture stream while this process
    // does not take it (held up, stopped); what comes beyond it is lost there. 0 where the
    // back end cannot tell.
    virtual std::chrono::milliseconds heldBySystem() const { return std::chrono::milliseconds(0); }

    // A count that changes whenever the sound system's devices change (one added, removed
    // or changed), so that whoever waits for a device tries again at once; 0 where the back
    // end cannot tell.
    virtual std::uint64_t deviceEvents() const { return 0; }
    // Why this session is not on the sound server the process talks to (PulseAudio): it
    // could not be reached when the session was made, and the session is on what the machine
    // has without it (ALSA). Empty when it is on the server, or was never meant to be.
    virtual std::string serverProblem() const { return std::string(); }
    // Whether that server can be reached now: a short look, at most one attempt per tenth of
    // a second across the process. False when serverProblem() is empty.
    virtual bool serverReachableNow() const { return false; }
};

// Makes a new session; called from any thread, possibly from several at once.
using AudioBackendFactory = std::function<std::unique_ptr<AudioBackend>()>;
