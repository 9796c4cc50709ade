#include "engine/RtAudioBackend.h"

#include "platform/PulseMainLoop.h"

#include "platform/PulseAudio.h"
#include "platform/SteadyClock.h"

#include <RtAudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// RtAudio's PulseAudio API keeps its device table in one static: every enumeration clears
// and refills it and every open indexes it, whichever object calls.
std::mutex& libraryLock()
{
    static std::mutex lock;
    return lock;
}

int codeOf(RtAudioError::Type type)
{
    switch (type) {
    case RtAudioError::WARNING:
    case RtAudioError::DEBUG_WARNING: return AudioResult::Warning;
    case RtAudioError::NO_DEVICES_FOUND: return AudioResult::NoDevicesFound;
    case RtAudioError::INVALID_DEVICE: return AudioResult::InvalidDevice;
    case RtAudioError::MEMORY_ERROR: return AudioResult::MemoryError;
    case RtAudioError::INVALID_PARAMETER: return AudioResult::InvalidParameter;
    case RtAudioError::INVALID_USE: return AudioResult::InvalidUse;
    case RtAudioError::DRIVER_ERROR: return AudioResult::DriverError;
    case RtAudioError::SYSTEM_ERROR: return AudioResult::SystemError;
    case RtAudioError::THREAD_ERROR: return AudioResult::ThreadError;
    default: return AudioResult::UnknownError;
    }
}

// Once a stream is open the library reports through the error callback instead of throwing.
// The callback has no user data, so it leaves the error with the thread it runs on: the
// caller of an operation, or the stream's own thread, where the next capture callback finds it.
struct PendingError {
    bool set = false;
    RtAudioError::Type type = RtAudioError::UNSPECIFIED;
    std::string text;
};
thread_local PendingError pendingError;

void onLibraryError(RtAudioError::Type type, const std::string& text)
{
    pendingError.set = true;
    pendingError.type = type;
    pendingError.text = text;
}

// Runs one library call and turns what it throws or reports into a result; warnings are
// not failures of the call.
template <typename Call>
AudioResult guarded(Call call)
{
    pendingError = PendingError{};
    try {
        call();
    } catch (const RtAudioError& e) {
        pendingError = PendingError{};
        if (e.getType() == RtAudioError::WARNING || e.getType() == RtAudioError::DEBUG_WARNING)
            return {};
        return AudioResult::failure(codeOf(e.getType()), e.getMessage());
    } catch (const std::exception& e) {
        pendingError = PendingError{};
        return AudioResult::failure(AudioResult::UnknownError, e.what());
    }
    const PendingError reported = pendingError;
    pendingError = PendingError{};
    if (reported.set && reported.type != RtAudioError::WARNING && reported.type != RtAudioError::DEBUG_WARNING)
        return AudioResult::failure(codeOf(reported.type), reported.text);
    return {};
}

// Streams left to a thread because their stop never came back. Past the limit a stop
// waits however long it takes rather than leave yet another thread behind.
std::atomic<int> abandonedStops{0};
constexpr int abandonedStopLimit = 16;

} // namespace

struct RtAudioBackend::Stream {
    std::unique_ptr<RtAudio> audio;
    bool open = false;    // the caller's view; only the session's thread
    bool running = false; // started and not stopped by the caller
    bool abandoned = false;

    // Delivery to the engine: the callback runs under this lock, and stop clears
    // `delivering` under it, so no block arrives once a stop returned.
    std::mutex deliverMutex;
    bool delivering = false;
    CaptureCallback callback;
    OutputCallback fill; // output streams

    std::atomic<bool> failed{false}; // reads or writes failed, or the stream left its source
    // PulseAudio only: where the server has the stream. Blocks wait in `held` until the
    // guard knows they were read while the stream was still on its own source.
    platform::PulseStreamWatch::Guard guard;
    unsigned watchToken = 0;
    std::atomic<bool> skipNext{true};
    std::atomic<std::int64_t> lastCallback{0};

    // The capture thread's own.
    struct Held {
        std::int64_t readAt;
        unsigned frames;
        std::vector<float> samples;
    };
    std::deque<Held> held;
    std::vector<std::vector<float>> spare;
    unsigned channels = 0;

    static int capture(void*, void* input, unsigned int frames, double, RtAudioStreamStatus, void* user)
    {
        auto* self = static_cast<Stream*>(user);
        // A failed read left the previous buffer in place: this block is stale, and so would
        // every further one be. Aborting makes the stream stop running.
        if (pendingError.set) {
            pendingError = PendingError{};
            self->failed = true;
        }
        if (self->guard && self->guard->moved)
            self->failed = true;
        if (self->failed) {
            self->held.clear(); // never known to be from the right source
            return 2;
        }
        const std::int64_t now = platform::steadyMillis();
        self->lastCallback = now;
        // The library calls back before its first read: nothing captured is in that buffer.
        if (self->skipNext.exchange(false)) {
            self->held.clear();
            return 0;
        }
        if (!input || frames == 0)
            return 0;
        const float* samples = static_cast<const float*>(input);
        std::lock_guard<std::mutex> lock(self->deliverMutex);
        if (!self->delivering)
            return 0;
        if (!self->guard) {
            self->callback(samples, frames);
            return 0;
        }
        std::vector<float> copy;
        if (!self->spare.empty()) {
            copy = std::move(self->spare.back());
            self->spare.pop_back();
        }
        copy.assign(samples, samples + static_cast<std::size_t>(frames) * self->channels);
        self->held.push_back(Held{now, frames, std::move(copy)});
        const std::int64_t verified = self->guard->verifiedUntil;
        while (!self->held.empty() && self->held.front().readAt <= verified) {
            Held& block = self->held.front();
            self->callback(block.samples.data(), block.frames);
            self->spare.push_back(std::move(block.samples));
            self->held.pop_front();
        }
        return 0;
    }

    // Every way out writes the whole buffer: what the library leaves in it would play again.
    static int playback(void* output, void*, unsigned int frames, double, RtAudioStreamStatus, void* user)
    {
        auto* self = static_cast<Stream*>(user);
        if (!output || frames == 0)
            return 0;
        auto* samples = static_cast<float*>(output);
        const std::size_t count = static_cast<std::size_t>(frames) * self->channels;
        if (pendingError.set) {
            pendingError = PendingError{};
            self->failed = true;
        }
        if (self->failed) {
            std::fill(samples, samples + count, 0.0f);
            return 2;
        }
        std::lock_guard<std::mutex> lock(self->deliverMutex);
        if (!self->delivering || !self->fill) {
            std::fill(samples, samples + count, 0.0f);
            return 0;
        }
        self->fill(samples, frames);
        return 0;
    }
};

namespace {

// A library object on the API, with its warnings kept off standard error; null (with the
// text in `error`) when the library refuses.
std::unique_ptr<RtAudio> makeLibraryObject(RtAudioBackend::Api api, std::string& error)
{
    std::lock_guard<std::mutex> lock(libraryLock());
    try {
        auto audio = std::make_unique<RtAudio>(api == RtAudioBackend::Api::Pulse ? RtAudio::LINUX_PULSE : RtAudio::LINUX_ALSA);
        audio->showWarnings(false);
        return audio;
    } catch (const RtAudioError& e) {
        error = e.getMessage();
        return nullptr;
    }
}

} // namespace

RtAudioBackend::RtAudioBackend(Api api, std::string serverProblem)
    : api_(api)
    , serverProblem_(std::move(serverProblem))
    , stream(std::make_shared<Stream>())
{
    stream->audio = makeLibraryObject(api, listError);
}

bool RtAudioBackend::serverReachableNow() const
{
    return !serverProblem_.empty() && platform::PulseMainLoop::shared(nullptr, std::chrono::milliseconds(500)) != nullptr;
}

RtAudioBackend::~RtAudioBackend()
{
    endStream(true);
}

RtAudioBackend::Api RtAudioBackend::chooseApi()
{
    return platform::probePulseServer(500).reachable ? Api::Pulse : Api::Alsa;
}

AudioResult RtAudioBackend::enumerateLocked(std::vector<AudioDeviceInfo>& found, std::uint32_t& foundDefault,
                                            std::uint32_t& foundDefaultOutput)
{
    found.clear();
    foundDefault = 0;
    foundDefaultOutput = 0;
    if (!stream->audio)
        return AudioResult::failure(AudioResult::UnknownError, listError);
    if (api_ == Api::Pulse) {
        // The library's Pulse enumeration crashes on a server without a sink.
        const platform::PulseServerProbe probe = platform::probePulseServer(1000);
        if (!probe.reachable)
            return AudioResult::failure(AudioResult::DriverError, "the PulseAudio server cannot be reached: " + probe.error);
        if (!probe.hasSink)
            return AudioResult::failure(AudioResult::DriverError,
                                        "the PulseAudio server has no sink, without which its devices cannot be listed");
    }
    unsigned count = 0;
    AudioResult result = guarded([&] { count = stream->audio->getDeviceCount(); });
    if (!result.ok())
        return result;
    for (unsigned id = 0; id < count; ++id) {
        RtAudio::DeviceInfo info;
        const AudioResult queried = guarded([&] { info = stream->audio->getDeviceInfo(id); });
        AudioDeviceInfo device;
        device.id = id;
        if (queried.ok() && info.probed) {
            device.name = info.name;
            device.inputChannels = static_cast<int>(std::min(info.inputChannels, 64u));
            device.outputChannels = static_cast<int>(std::min(info.outputChannels, 64u));
            device.preferredSampleRate = static_cast<int>(info.preferredSampleRate);
            if (info.isDefaultInput)
                foundDefault = id;
            if (info.isDefaultOutput)
                foundDefaultOutput = id;
        } else {
            device.inputChannels = -1; // not queryable; kept so the ids stay the library's
            device.name = queried.ok() ? "device " + std::to_string(id) + " could not be probed" : queried.text;
        }
        found.push_back(device);
    }
    return {};
}

AudioResult RtAudioBackend::deviceIds(std::vector<std::uint32_t>& ids)
{
    ids.clear();
    std::lock_guard<std::mutex> lock(libraryLock());
    const AudioResult result = enumerateLocked(devices, defaultInput, defaultOutput);
    listed = result.ok();
    if (!listed)
        return result;
    for (const AudioDeviceInfo& device : devices)
        ids.push_back(device.id);
    return {};
}

std::uint32_t RtAudioBackend::defaultInputDevice()
{
    return defaultInput;
}

std::uint32_t RtAudioBackend::defaultOutputDevice()
{
    return defaultOutput;
}

AudioResult RtAudioBackend::deviceInfo(std::uint32_t id, AudioDeviceInfo& info)
{
    if (!listed || id >= devices.size())
        return AudioResult::failure(AudioResult::InvalidDevice, "no device " + std::to_string(id) + " in this list");
    if (devices[id].inputChannels < 0)
        return AudioResult::failure(AudioResult::DriverError, devices[id].name);
    info = devices[id];
    return {};
}

AudioResult RtAudioBackend::openCapture(const CaptureParams& params, CaptureCallback callback)
{
    if (stream->open)
        return AudioResult::failure(AudioResult::InvalidUse, "a stream is already open");
    stream->callback = std::move(callback);
    stream->fill = nullptr;
    return openListed(params, false);
}

// An output stream may follow its sink elsewhere: nothing is recorded from it.
AudioResult RtAudioBackend::openOutput(const OutputParams& params, OutputCallback callback)
{
    if (stream->open)
        return AudioResult::failure(AudioResult::InvalidUse, "a stream is already open");
    stream->callback = nullptr;
    stream->fill = std::move(callback);
    return openListed(params, true);
}

AudioResult RtAudioBackend::openListed(const CaptureParams& params, bool output)
{
    AudioDeviceInfo wanted;
    AudioResult result = deviceInfo(params.deviceId, wanted);
    if (!result.ok())
        return result;
    stream->failed = false;
    stream->channels = static_cast<unsigned>(std::max(1, params.channels));
    stream->guard = nullptr;
    if (api_ == Api::Pulse && !output)
        stream->guard = std::make_shared<platform::PulseStreamGuard>();
    {
        std::lock_guard<std::mutex> lock(libraryLock());
        // Another session may have listed meanwhile, and the table may have changed since
        // this session listed it: open the device this session saw, wherever it is now.
        std::vector<AudioDeviceInfo> now;
        std::uint32_t nowDefault = 0, nowDefaultOutput = 0;
        result = enumerateLocked(now, nowDefault, nowDefaultOutput);
        if (!result.ok())
            return result;
        std::uint32_t index = params.deviceId;
        auto same = [&](const AudioDeviceInfo& d) {
            return d.name == wanted.name && d.inputChannels == wanted.inputChannels
                && d.outputChannels == wanted.outputChannels;
        };
        if (index >= now.size() || !same(now[index])) {
            const auto matches = std::count_if(now.begin(), now.end(), same);
            if (matches != 1)
                return AudioResult::failure(AudioResult::InvalidDevice, "the device '" + wanted.name + "' is no longer there");
            index = static_cast<std::uint32_t>(std::find_if(now.begin(), now.end(), same) - now.begin());
        }
        RtAudio::StreamParameters device;
        device.deviceId = index;
        device.nChannels = stream->channels;
        device.firstChannel = static_cast<unsigned>(std::max(0, params.firstChannel));
        RtAudio::StreamOptions options;
        options.numberOfBuffers = static_cast<unsigned>(std::max(1, params.numberOfBuffers));
        options.streamName = params.streamName;
        unsigned frames = std::max(1u, params.bufferFrames);
        result = guarded([&] {
            stream->audio->openStream(output ? &device : nullptr, output ? nullptr : &device, RTAUDIO_FLOAT32,
                                      static_cast<unsigned>(params.sampleRate), &frames,
                                      output ? &Stream::playback : &Stream::capture, stream.get(), &options,
                                      &onLibraryError);
        });
        if (!result.ok())
            return result;
    }
    stream->open = true;
    if (stream->guard) {
        std::string why;
        stream->watchToken = platform::PulseStreamWatch::instance().attach(params.streamName, stream->guard, &why);
        if (stream->watchToken == 0) {
            // Unwatched, the stream could end up on another source unnoticed.
            endStream(true);
            return AudioResult::failure(AudioResult::DriverError, why);
        }
    }
    return {};
}

AudioResult RtAudioBackend::startStream()
{
    if (!stream->open)
        return AudioResult::failure(AudioResult::InvalidUse, "no stream is open");
    if (stream->running)
        return {};
    if (stream->failed)
        return AudioResult::failure(AudioResult::DeviceDisconnected, "the stream lost its device");
    stream->skipNext = true;
    stream->lastCallback = platform::steadyMillis();
    {
        std::lock_guard<std::mutex> lock(stream->deliverMutex);
        stream->delivering = true;
    }
    const AudioResult result = guarded([&] { stream->audio->startStream(); });
    if (!result.ok()) {
        std::lock_guard<std::mutex> lock(stream->deliverMutex);
        stream->delivering = false;
        return result;
    }
    stream->running = true;
    return {};
}

AudioResult RtAudioBackend::stopStream()
{
    endStream(false);
    return {};
}

void RtAudioBackend::closeStream()
{
    endStream(true);
}

bool RtAudioBackend::isStreamOpen() const
{
    return stream->open;
}

bool RtAudioBackend::isStreamRunning() const
{
    if (!stream->running || stream->failed)
        return false;
    bool running = false;
    guarded([&] { running = stream->audio->isStreamRunning(); });
    return running;
}

void RtAudioBackend::endStream(bool close)
{
    {
        std::lock_guard<std::mutex> lock(stream->deliverMutex);
        stream->delivering = false;
    }
    if (!stream->open)
        return;
    const bool wasRunning = stream->running;
    stream->running = false;
    if (!close && !wasRunning)
        return;

    // The library's stop waits for the read in progress; a source that stalled may never
    // finish it. The work runs on a thread of its own that keeps the object alive.
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
        bool abandoned = false;
    };
    auto done = std::make_shared<Done>();
    std::shared_ptr<Stream> held = stream;
    std::thread worker([held, done, close] {
        guarded([&] {
            if (held->audio->isStreamRunning())
                held->audio->stopStream();
            if (close && held->audio->isStreamOpen())
                held->audio->closeStream();
        });
        std::lock_guard<std::mutex> lock(done->mutex);
        done->finished = true;
        if (done->abandoned)
            --abandonedStops;
        done->cv.notify_all();
    });
    auto finishedWithin = [&](std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(done->mutex);
        return done->cv.wait_for(lock, wait, [&] { return done->finished; });
    };
    bool finished = finishedWithin(500ms);
    if (!finished && stream->watchToken) {
        // Ended on the server, the stream's read fails and the stop goes through.
        platform::PulseStreamWatch::instance().kill(stream->watchToken);
        finished = finishedWithin(2000ms);
    }
    if (!finished && abandonedStops.load() >= abandonedStopLimit)
        finished = finishedWithin(std::chrono::hours(24 * 365));
    if (!finished) {
        std::lock_guard<std::mutex> lock(done->mutex);
        finished = done->finished;
        if (!finished) {
            done->abandoned = true;
            ++abandonedStops;
        }
    }
    if (finished) {
        worker.join();
    } else {
        worker.detach();
        stream->abandoned = true;
    }
    if (close || stream->abandoned) {
        if (stream->watchToken)
            platform::PulseStreamWatch::instance().detach(stream->watchToken);
        stream->watchToken = 0;
        stream->open = false;
    }
    if (stream->abandoned) {
        // The thread keeps the old object; this session goes on with a fresh one.
        auto fresh = std::make_shared<Stream>();
        fresh->audio = makeLibraryObject(api_, listError);
        stream = fresh;
    }
}
