/*
 * Plays the part of an audio library on top of a shared fake machine, whose rules decide whether a
 * listing, a query, an opening or a start succeeds; a refusal goes back to the caller as it is.
 * Opening builds a stream object, puts the callback into it and registers it with the machine, so
 * both sides then hold the same object. From then on its flags and callbacks change only under its
 * callbackMutex here. Starting and stopping need an open stream, and a second opening needs a
 * close first.
 */
#include "kit/FakeAudioBackend.h"

#include <string>

FakeAudioBackend::FakeAudioBackend(std::shared_ptr<FakeAudio> m)
    : machine(std::move(m))
{
}

FakeAudioBackend::~FakeAudioBackend()
{
    closeStream();
}

AudioResult FakeAudioBackend::deviceIds(std::vector<std::uint32_t>& ids)
{
    // Emptied before the rule is asked, so a refused listing leaves no ids of an earlier call
    // behind.
    ids.clear();
    const AudioResult failure = machine->listRule();
    if (!failure.ok())
        return failure;
    ids = machine->presentIds();
    return {};
}

std::uint32_t FakeAudioBackend::defaultInputDevice()
{
    return machine->defaultInput();
}

std::uint32_t FakeAudioBackend::defaultOutputDevice()
{
    return machine->defaultOutput();
}

AudioResult FakeAudioBackend::deviceInfo(std::uint32_t id, AudioDeviceInfo& info)
{
    const auto d = machine->device(id);
    if (!d)
        return AudioResult::failure(AudioResult::InvalidDevice, "device " + std::to_string(id) + " is gone");
    // The rule goes by name, so the id has to be resolved first. `info` is untouched after either
    // failure.
    const AudioResult failure = machine->queryRule(d->name);
    if (!failure.ok())
        return failure;
    info.id = id;
    info.name = d->name;
    info.inputChannels = d->inputs;
    info.outputChannels = d->outputs;
    info.preferredSampleRate = d->preferredRate;
    return {};
}

std::shared_ptr<FakeAudio::Stream> FakeAudioBackend::makeStream(const CaptureParams& params, bool output,
                                                                AudioResult& result)
{
    if (stream) {
        result = AudioResult::failure(AudioResult::InvalidUse, "a stream is already open");
        return nullptr;
    }
    const auto d = machine->device(params.deviceId);
    if (!d) {
        result = AudioResult::failure(AudioResult::InvalidDevice, "no device " + std::to_string(params.deviceId));
        return nullptr;
    }
    result = machine->openRule(d->name);
    if (!result.ok())
        return nullptr;
    for (const int rate : d->refusedRates) {
        if (rate == params.sampleRate) {
            result = AudioResult::failure(AudioResult::InvalidParameter,
                                          std::to_string(rate) + " Hz is not supported by " + d->name);
            return nullptr;
        }
    }
    // The limit depends on the direction: a device with 2 inputs and 0 outputs takes a capture of
    // 1 or 2 channels and refuses every output.
    if (params.channels < 1 || params.channels > (output ? d->outputs : d->inputs)) {
        result = AudioResult::failure(AudioResult::InvalidParameter, "unsupported channel count");
        return nullptr;
    }
    auto s = std::make_shared<FakeAudio::Stream>();
    s->streamName = params.streamName;
    s->deviceName = d->name;
    s->params = params;
    s->output = output;
    return s;
}

AudioResult FakeAudioBackend::openCapture(const CaptureParams& params, CaptureCallback callback)
{
    return open(params, std::move(callback), nullptr);
}

AudioResult FakeAudioBackend::openOutput(const OutputParams& params, OutputCallback callback)
{
    return open(params, nullptr, std::move(callback));
}

AudioResult FakeAudioBackend::open(const CaptureParams& params, CaptureCallback capture, OutputCallback fill)
{
    AudioResult result;
    // An empty `fill` marks a capture. It has to be tested here, before it is moved into the
    // stream below.
    auto s = makeStream(params, fill != nullptr, result);
    if (!s)
        return result;
    s->callback = std::move(capture);
    s->fill = std::move(fill);
    // Kept and registered only with its callbacks in place, so the machine is not handed a
    // half-made stream.
    stream = s;
    machine->registerStream(s);
    return {};
}

AudioResult FakeAudioBackend::startStream()
{
    if (!stream)
        return AudioResult::failure(AudioResult::InvalidUse, "no stream is open");
    const AudioResult failure = machine->startRule(stream->deviceName);
    if (!failure.ok())
        return failure;
    // Waits before taking the mutex; held during the wait, it would block isStreamRunning and
    // whoever else needs the stream.
    machine->waitWhileStartsHeld();
    std::lock_guard<std::mutex> lock(stream->callbackMutex);
    stream->running = true;
    return {};
}

AudioResult FakeAudioBackend::stopStream()
{
    if (!stream)
        return AudioResult::failure(AudioResult::InvalidUse, "no stream is open");
    // The last callback runs under this mutex, which is not recursive, so it must not call methods
    // here that lock it.
    std::lock_guard<std::mutex> lock(stream->callbackMutex);
    // Samples left for the stop go out as one last block while the stream still counts as running.
    // The callback takes frames: 960 samples in 2 channels are 480.
    if (stream->running && !stream->atStop.empty() && stream->callback && stream->params.channels > 0)
        stream->callback(stream->atStop.data(), static_cast<unsigned>(stream->atStop.size() / stream->params.channels));
    stream->atStop.clear();
    stream->running = false;
    return {};
}

void FakeAudioBackend::closeStream()
{
    if (!stream)
        return;
    {
        // The inner scope lets go of the mutex before reset(), which may destroy the stream and
        // the mutex with it.
        std::lock_guard<std::mutex> lock(stream->callbackMutex);
        stream->running = false;
        stream->open = false;
        stream->callback = nullptr;
        stream->fill = nullptr;
    }
    machine->unregisterStream(stream);
    stream.reset();
}

bool FakeAudioBackend::isStreamOpen() const
{
    return stream != nullptr;
}

bool FakeAudioBackend::isStreamRunning() const
{
    if (!stream)
        return false;
    std::lock_guard<std::mutex> lock(stream->callbackMutex);
    return stream->running;
}

bool FakeAudioBackend::isStreamSuspended() const
{
    if (!stream)
        return false;
    std::lock_guard<std::mutex> lock(stream->callbackMutex);
    return stream->suspended;
}
