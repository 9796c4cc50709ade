#include "engine/PulseAudioBackend.h"

#include "core/Log.h"
#include "platform/PulseMainLoop.h"

#include <Poco/Logger.h>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using namespace std::chrono_literals;

// How long the server may take to answer a request before the session gives up on it.
constexpr std::chrono::milliseconds answerWithin = 3000ms;

using Lock = platform::PulseMainLoop::Lock;

} // namespace

// One record stream. Its callbacks run on the loop's thread with the lock held; the session
// touches it only with the lock held, except for the three flags.
struct PulseAudioBackend::Capture {
    std::shared_ptr<platform::PulseMainLoop> loop; // the connection the stream is on
    pa_stream* stream = nullptr;
    CaptureCallback callback;
    OutputCallback fill; // playback streams
    std::size_t frameBytes = 0;
    std::size_t batchBytes = 0;  // hand on once this much is waiting
    bool delivering = false;     // started and not stopped
    bool packed24 = false;       // the server sends 24-bit samples, handed on as floats
    std::vector<float> aligned;  // float samples off a float boundary, or 24-bit ones made floats
    std::chrono::milliseconds held{0}; // what the server keeps for the stream

    std::atomic<bool> running{false};   // started and not stopped by the caller
    std::atomic<bool> ended{false};     // the stream failed, or the server ended it
    std::atomic<bool> moved{false};     // the server moved it off its source
    std::atomic<bool> suspended{false}; // the server suspended its device

    static void onState(pa_stream* s, void* user)
    {
        auto* self = static_cast<Capture*>(user);
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
            self->ended = true;
        self->loop->signal();
    }

    static void onSuspended(pa_stream* s, void* user)
    {
        static_cast<Capture*>(user)->suspended = pa_stream_is_suspended(s) == 1;
    }

    // Whatever was read after the move came from another source: nothing more is handed on,
    // and the stream leaves the server.
    static void onMoved(pa_stream* s, void* user)
    {
        auto* self = static_cast<Capture*>(user);
        self->moved = true;
        pa_stream_disconnect(s);
    }

    static void onRead(pa_stream* s, std::size_t, void* user)
    {
        auto* self = static_cast<Capture*>(user);
        if (pa_stream_readable_size(s) < self->batchBytes && self->delivering && !self->moved)
            return; // the rest of the fragment is on its way
        self->drain(true);
    }

    // Playback: as much as the server asks for, silence while the stream does not deliver.
    static void onWrite(pa_stream* s, std::size_t bytes, void* user)
    {
        auto* self = static_cast<Capture*>(user);
        void* data = nullptr;
        std::size_t room = bytes;
        if (pa_stream_begin_write(s, &data, &room) != 0 || !data) {
            self->ended = true;
            return;
        }
        const std::size_t frames = std::min(room, bytes) / self->frameBytes;
        auto* samples = static_cast<float*>(data);
        if (self->delivering)
            self->fill(samples, static_cast<unsigned>(frames));
        else
            std::fill(samples, samples + frames * self->frameBytes / sizeof(float), 0.0f);
        if (pa_stream_write(s, data, frames * self->frameBytes, nullptr, 0, PA_SEEK_RELATIVE) != 0) {
            self->ended = true;
            pa_stream_disconnect(s);
        }
    }

    // Takes everything the client holds off its buffer; hands it on when asked to and the
    // stream may deliver.
    void drain(bool handOn)
    {
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
            // No data with a length is a hole in the stream: there is nothing to hand on.
            if (data && handOn && delivering && !moved)
                deliver(data, bytes);
            pa_stream_drop(stream);
        }
    }

    // In pieces of at most a fragment: the engine's pooled buffers are made for that size, so
    // a larger piece of the server's would make the loop thread allocate.
    void deliver(const void* data, std::size_t bytes)
    {
        const auto* at = static_cast<const unsigned char*>(data);
        for (std::size_t offset = 0; offset < bytes; offset += batchBytes)
            deliverPiece(at + offset, std::min(batchBytes, bytes - offset));
    }

    void deliverPiece(const void* data, std::size_t bytes)
    {
        const auto frames = static_cast<unsigned>(bytes / frameBytes);
        if (frames == 0)
            return;
        const float* samples = static_cast<const float*>(data);
        if (packed24) {
            // Into the buffer the open made for a fragment: exact, as a float holds 24 bits.
            const auto* in = static_cast<const unsigned char*>(data);
            const std::size_t count = static_cast<std::size_t>(frames) * frameBytes / 3;
            for (std::size_t i = 0; i < count; ++i, in += 3) {
                const auto word = static_cast<std::uint32_t>(in[0]) << 8 | static_cast<std::uint32_t>(in[1]) << 16
                    | static_cast<std::uint32_t>(in[2]) << 24;
                aligned[i] = static_cast<float>(static_cast<std::int32_t>(word)) * (1.0f / 2147483648.0f);
            }
            samples = aligned.data();
        } else if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) != 0) {
            aligned.resize(bytes / sizeof(float));
            std::memcpy(aligned.data(), data, aligned.size() * sizeof(float));
            samples = aligned.data();
        }
        callback(samples, frames);
    }

    // With the lock held. Afterwards no callback of the stream runs.
    void close()
    {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_set_suspended_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
};

PulseAudioBackend::PulseAudioBackend(std::shared_ptr<platform::PulseMainLoop> connection)
    : loop(std::move(connection))
{
}

PulseAudioBackend::~PulseAudioBackend()
{
    closeStream();
}

std::shared_ptr<platform::PulseMainLoop> PulseAudioBackend::connect(std::string* error, std::chrono::milliseconds timeout)
{
    bool made = false;
    std::shared_ptr<platform::PulseMainLoop> up = platform::PulseMainLoop::shared(error, timeout, &made);
    if (made)
        LOG_INFO(Poco::Logger::get("AudioEngine"),
                 "Connected to the PulseAudio server; its thread in this process runs " + up->threadPriority());
    return up;
}

bool PulseAudioBackend::connected(std::string* error)
{
    if (loop) {
        Lock lock(*loop);
        if (!loop->dead())
            return true;
    }
    loop = connect(error, std::chrono::milliseconds(2000));
    return loop != nullptr;
}

AudioResult PulseAudioBackend::deviceIds(std::vector<std::uint32_t>& ids)
{
    ids.clear();
    devices.clear();
    defaultInput = 0;
    defaultOutput = 0;
    std::string why;
    if (!connected(&why))
        return AudioResult::failure(AudioResult::DriverError, "the PulseAudio server cannot be reached: " + why);

    struct Listing {
        std::vector<Device> sources, sinks;
        std::string defaultSource, defaultSink;
    } listing;
    Lock lock(*loop);
    pa_context* context = loop->context();
    const bool answered =
        loop->complete(pa_context_get_source_info_list(
                           context,
                           [](pa_context*, const pa_source_info* info, int eol, void* user) {
                               if (eol || !info)
                                   return;
                               Device device;
                               device.serverName = info->name;
                               device.info.name = info->description && *info->description ? info->description : info->name;
                               device.info.inputChannels = info->sample_spec.channels;
                               device.info.preferredSampleRate = static_cast<int>(info->sample_spec.rate);
                               static_cast<Listing*>(user)->sources.push_back(device);
                           },
                           &listing),
                       answerWithin)
        && loop->complete(pa_context_get_sink_info_list(
                              context,
                              [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                                  if (eol || !info)
                                      return;
                                  Device device;
                                  device.serverName = info->name;
                                  device.info.name = info->description && *info->description ? info->description : info->name;
                                  device.info.outputChannels = info->sample_spec.channels;
                                  device.info.preferredSampleRate = static_cast<int>(info->sample_spec.rate);
                                  static_cast<Listing*>(user)->sinks.push_back(device);
                              },
                              &listing),
                          answerWithin)
        && loop->complete(pa_context_get_server_info(
                              context,
                              [](pa_context*, const pa_server_info* info, void* user) {
                                  if (info && info->default_source_name)
                                      static_cast<Listing*>(user)->defaultSource = info->default_source_name;
                                  if (info && info->default_sink_name)
                                      static_cast<Listing*>(user)->defaultSink = info->default_sink_name;
                              },
                              &listing),
                          answerWithin);
    if (!answered)
        return AudioResult::failure(AudioResult::DriverError,
                                    "the PulseAudio server did not list its devices: "
                                        + (loop->dead() ? loop->lastError() : std::string("no answer in time")));
    devices = std::move(listing.sources);
    devices.insert(devices.end(), listing.sinks.begin(), listing.sinks.end());
    for (std::uint32_t id = 0; id < devices.size(); ++id) {
        devices[id].info.id = id;
        ids.push_back(id);
        if (devices[id].info.inputChannels > 0 && devices[id].serverName == listing.defaultSource)
            defaultInput = id;
        if (devices[id].info.outputChannels > 0 && devices[id].serverName == listing.defaultSink)
            defaultOutput = id;
    }
    return {};
}

std::uint32_t PulseAudioBackend::defaultInputDevice()
{
    return defaultInput;
}

std::uint32_t PulseAudioBackend::defaultOutputDevice()
{
    return defaultOutput;
}

AudioResult PulseAudioBackend::deviceInfo(std::uint32_t id, AudioDeviceInfo& info)
{
    if (id >= devices.size())
        return AudioResult::failure(AudioResult::InvalidDevice, "no device " + std::to_string(id) + " in this list");
    info = devices[id].info;
    return {};
}

AudioResult PulseAudioBackend::openCapture(const CaptureParams& params, CaptureCallback callback)
{
    return open(params, std::move(callback), nullptr);
}

AudioResult PulseAudioBackend::openOutput(const OutputParams& params, OutputCallback fill)
{
    return open(params, nullptr, std::move(fill));
}

AudioResult PulseAudioBackend::open(const CaptureParams& params, CaptureCallback callback, OutputCallback fill)
{
    const bool output = fill != nullptr;
    if (capture)
        return AudioResult::failure(AudioResult::InvalidUse, "a stream is already open");
    if (params.deviceId >= devices.size()
        || (output ? devices[params.deviceId].info.outputChannels : devices[params.deviceId].info.inputChannels) <= 0)
        return AudioResult::failure(AudioResult::InvalidDevice, std::string(output ? "no output" : "no input")
                                        + " device " + std::to_string(params.deviceId) + " in this list");
    if (params.firstChannel != 0)
        return AudioResult::failure(AudioResult::InvalidParameter, "the server maps a device's channels from the first on");
    if (params.channels < 1 || params.channels > static_cast<int>(PA_CHANNELS_MAX) || params.sampleRate <= 0)
        return AudioResult::failure(AudioResult::InvalidParameter, "unsupported channel count or sample rate");
    const Device& device = devices[params.deviceId];
    std::string why;
    if (!connected(&why))
        return AudioResult::failure(AudioResult::DriverError, "the PulseAudio server cannot be reached: " + why);

    pa_sample_spec spec{};
    // Audio kept in 24 bits or fewer comes in 24 bits: the server holds a stream's audio in
    // 4 MiB at most while this process does not take it, 14.6 s of 48 kHz stereo so, where
    // floats would fill it in 10.9 s.
    const bool packed24 = !output && params.significantBits <= 24;
    spec.format = packed24 ? PA_SAMPLE_S24LE : PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<std::uint32_t>(params.sampleRate);
    spec.channels = static_cast<std::uint8_t>(params.channels);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

    auto opened = std::make_unique<Capture>();
    opened->loop = loop;
    opened->callback = std::move(callback);
    opened->fill = std::move(fill);
    opened->frameBytes = pa_frame_size(&spec);
    opened->batchBytes = pa_usec_to_bytes(std::chrono::microseconds(fragment).count(), &spec);
    opened->packed24 = packed24;
    if (packed24)
        opened->aligned.resize(opened->batchBytes / 3); // made here, so the loop's thread never allocates

    Lock lock(*loop);
    // The application name is the stream's own, so the server's stream list names the channel.
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, params.streamName.c_str());
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, params.streamName.c_str());
    opened->stream = pa_stream_new_with_proplist(loop->context(), params.streamName.c_str(), &spec, &map, props);
    pa_proplist_free(props);
    if (!opened->stream)
        return AudioResult::failure(AudioResult::DriverError, "cannot make a stream: " + loop->lastError());
    Capture* raw = opened.get();
    pa_stream_set_state_callback(raw->stream, Capture::onState, raw);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr); // the server's default for all the rest
    bool connecting = false;
    if (output) {
        pa_stream_set_write_callback(raw->stream, Capture::onWrite, raw);
        // Requests of a buffer's length, and as many buffers ahead as asked for.
        const std::size_t bufferBytes = static_cast<std::size_t>(std::max(1u, params.bufferFrames)) * raw->frameBytes;
        attr.minreq = static_cast<std::uint32_t>(bufferBytes);
        attr.tlength = static_cast<std::uint32_t>(bufferBytes * static_cast<std::size_t>(std::max(1, params.numberOfBuffers)));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        connecting = pa_stream_connect_playback(raw->stream, device.serverName.c_str(), &attr, flags, nullptr, nullptr) == 0;
    } else {
        pa_stream_set_read_callback(raw->stream, Capture::onRead, raw);
        pa_stream_set_moved_callback(raw->stream, Capture::onMoved, raw);
        pa_stream_set_suspended_callback(raw->stream, Capture::onSuspended, raw);
        attr.fragsize = static_cast<std::uint32_t>(raw->batchBytes);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY
                                                          | PA_STREAM_DONT_MOVE);
        connecting = pa_stream_connect_record(raw->stream, device.serverName.c_str(), &attr, flags) == 0;
    }
    const bool ready = connecting
        && loop->waitFor([raw] { return pa_stream_get_state(raw->stream) != PA_STREAM_CREATING; }, answerWithin)
        && pa_stream_get_state(raw->stream) == PA_STREAM_READY;
    if (!ready) {
        const int code = pa_context_errno(loop->context());
        const std::string text = std::string(output ? "cannot play on '" : "cannot record from '") + device.info.name + "': "
            + (pa_stream_get_state(raw->stream) == PA_STREAM_CREATING ? std::string("no answer in time")
                                                                     : std::string(pa_strerror(code)));
        raw->close();
        return AudioResult::failure(code == PA_ERR_NOENTITY ? AudioResult::InvalidDevice : AudioResult::DriverError,
                                    text);
    }
    raw->suspended = pa_stream_is_suspended(raw->stream) == 1;
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(raw->stream); granted && !output)
        raw->held = std::chrono::milliseconds(pa_bytes_to_usec(granted->maxlength, &spec) / 1000);
    capture = std::move(opened);
    return {};
}

AudioResult PulseAudioBackend::startStream()
{
    if (!capture)
        return AudioResult::failure(AudioResult::InvalidUse, "no stream is open");
    if (capture->ended || capture->moved)
        return AudioResult::failure(AudioResult::DeviceDisconnected, "the stream lost its device");
    if (capture->running)
        return {};
    Lock lock(*capture->loop);
    // What a stop left in the buffers is not this start's audio.
    if (!capture->fill)
        capture->drain(false);
    capture->delivering = true;
    if (!capture->loop->complete(pa_stream_cork(capture->stream, 0, nullptr, nullptr), answerWithin)) {
        capture->delivering = false;
        return AudioResult::failure(AudioResult::DriverError,
                                    "the server did not start the stream: " + capture->loop->lastError());
    }
    capture->running = true;
    return {};
}

AudioResult PulseAudioBackend::stopStream()
{
    if (!capture || !capture->running)
        return {};
    Lock lock(*capture->loop);
    // What the server sent is this stream's audio: a reopen must not lose it.
    if (!capture->fill && PA_STREAM_IS_GOOD(pa_stream_get_state(capture->stream)))
        capture->drain(true);
    capture->delivering = false;
    capture->running = false;
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(capture->stream)))
        if (pa_operation* op = pa_stream_cork(capture->stream, 1, nullptr, nullptr))
            pa_operation_unref(op);
    return {};
}

void PulseAudioBackend::closeStream()
{
    if (!capture)
        return;
    {
        Lock lock(*capture->loop);
        capture->close();
    }
    capture.reset();
}

bool PulseAudioBackend::isStreamOpen() const
{
    return capture != nullptr;
}

bool PulseAudioBackend::isStreamRunning() const
{
    return capture && capture->running && !capture->ended && !capture->moved;
}

bool PulseAudioBackend::isStreamSuspended() const
{
    return capture && capture->suspended;
}

std::uint64_t PulseAudioBackend::deviceEvents() const
{
    return loop ? loop->sourceEvents() : 0;
}

std::chrono::milliseconds PulseAudioBackend::heldBySystem() const
{
    return capture ? capture->held : std::chrono::milliseconds(0);
}
