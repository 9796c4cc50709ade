/*
 * Records a sound card input through an AudioBackend session and reopens it when the stream stops
 * or goes quiet. open picks the device and opens the stream, start sets it running, and from then
 * on watch decides whether a restart is due and restartLocked builds a new session. sessionMutex
 * guards the session and is held through a whole restart; the problem texts have problemMutex, so
 * downProblem can answer meanwhile. Where both are needed, sessionMutex is taken first. A source
 * whose sound server does not answer still counts as opened, and watch opens its stream later.
 */
#include "engine/SoundCardSource.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "engine/CaptureFormat.h"
#include "engine/Clock.h"
#include "engine/SegmentPath.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The device a channel may record from, found by its name among the devices with inputs.
struct DeviceChoice {
    enum class Outcome { Chosen, NotFound, Ambiguous };
    Outcome outcome = Outcome::NotFound;
    std::uint32_t id = 0;
    std::vector<std::string> inputs;     // every device with inputs, in enumeration order
    std::vector<std::string> candidates; // the devices the name fits, when it fits several
};

std::string quotedList(const std::vector<std::string>& names)
{
    std::string list;
    for (const auto& name : names)
        list += (list.empty() ? "'" : ", '") + name + "'";
    return list;
}

// A name equal to a device's (ASCII case ignored) picks that device; otherwise a name
// contained in exactly one device's name does. A name that fits several devices picks none:
// two identical interfaces differ only by a prefix the system adds, and the wrong one would
// record another channel's source. exactOnly: only an equal name counts (a restart looks
// for the very device it had).
DeviceChoice chooseDevice(AudioBackend& audio, const std::vector<std::uint32_t>& ids, const std::string& name,
                          bool exactOnly, Poco::Logger& logger)
{
    DeviceChoice choice;
    const std::string wanted = lowerAscii(name);
    // Both lists are filled over all ids before anything is chosen, because an equal name may come
    // after a partial one and must still win: 'Mic' picks 'Mic' even when 'Mic 2' is listed first.
    std::vector<std::pair<std::uint32_t, std::string>> exact, partial;
    for (const std::uint32_t id : ids) {
        AudioDeviceInfo info;
        const AudioResult queried = audio.deviceInfo(id, info);
        // A device that cannot be queried is passed over without ending the search, so it neither
        // shows up in inputs nor counts towards an ambiguous name.
        if (!queried.ok()) {
            LOG_INFO(logger, "Skipping device during match: " + escapeForLog(audioErrorText(queried)));
            continue;
        }
        if (info.inputChannels <= 0)
            continue;
        choice.inputs.push_back(info.name);
        const std::string lowered = lowerAscii(info.name);
        if (lowered == wanted)
            exact.emplace_back(id, info.name);
        else if (!exactOnly && lowered.find(wanted) != std::string::npos)
            partial.emplace_back(id, info.name);
    }
    // Partial matches count only when no name is equal: 'USB' beside 'USB A' and 'USB B' fits two
    // and is Ambiguous. Two devices with the very same name are Ambiguous as well, even with
    // exactOnly, since the name cannot tell them apart.
    const auto& matches = exact.empty() ? partial : exact;
    if (matches.size() == 1) {
        choice.outcome = DeviceChoice::Outcome::Chosen;
        choice.id = matches.front().first;
    } else if (matches.size() > 1) {
        choice.outcome = DeviceChoice::Outcome::Ambiguous;
        for (const auto& m : matches)
            choice.candidates.push_back(m.second);
    }
    return choice;
}

void setError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

} // namespace

// Opens nothing yet. lastRestartAttempt starts at the request's time, so a source that never got
// its stream waits a full restartInterval before the first timed retry, unless a device event or
// the server's answer brings it forward.
SoundCardSource::SoundCardSource(const Request& request, AudioBackendFactory factory, CaptureCallback onBlock)
    : channelId(request.channelId)
    , deviceName(request.deviceName)
    , channels(request.channels)
    , captureChannels(request.captureChannels)
    , sampleRate(request.sampleRate)
    , running(request.running)
    , bitDepth(request.bitDepth)
    , restartInterval(request.restartInterval)
    , silentReopenAfter(request.silentReopenAfter)
    , backends(std::move(factory))
    , callback(std::move(onBlock))
    , prefix("Channel " + escapeForLog(request.channelId) + ": ")
    , logger(Poco::Logger::get("AudioEngine"))
    , lastRestartAttempt(request.now)
{
}

SoundCardSource::~SoundCardSource() = default;

// Works on a session of its own that is gone when the call returns. Failures go to the log and not
// to the caller: an empty list can mean no devices or a failed listing, and an exception midway
// returns what was collected before it.
std::vector<AudioDeviceInfo> SoundCardSource::listDevices(const AudioBackendFactory& backends, bool inputs)
{
    Poco::Logger& logger = Poco::Logger::get("AudioEngine");
    const std::string what = inputs ? "listInputDevices" : "listOutputDevices";
    std::vector<AudioDeviceInfo> result;
    try {
        std::unique_ptr<AudioBackend> audio = backends();
        std::vector<std::uint32_t> ids;
        const AudioResult listed = audio->deviceIds(ids);
        if (!listed.ok()) {
            LOG_ERROR(logger, what + " failed: " + escapeForLog(audioErrorText(listed)));
            return result;
        }
        for (const std::uint32_t id : ids) {
            AudioDeviceInfo info;
            const AudioResult queried = audio->deviceInfo(id, info);
            if (!queried.ok()) {
                LOG_INFO(logger, "Skipping device that could not be queried: " + escapeForLog(audioErrorText(queried)));
                continue;
            }
            if ((inputs ? info.inputChannels : info.outputChannels) > 0)
                result.push_back(info);
        }
    } catch (const std::exception& e) {
        LOG_ERROR(logger, what + " failed: " + escapeForLog(exceptionText(e)));
    }
    return result;
}

SoundCardSource::Opened SoundCardSource::open(const Request& request, AudioBackendFactory backends,
                                              CaptureCallback callback)
{
    // The third value is true for these refusals; a stream that fails to open at the end of this
    // method returns false there, as does a source that waits for its server.
    const auto refusal = [](const std::string& text) { return Opened{nullptr, text, true}; };
    std::unique_ptr<SoundCardSource> source(new SoundCardSource(request, std::move(backends), std::move(callback)));
    // Declared after source on purpose: on a refusal the guard is destroyed first and unlocks the
    // mutex while the object that holds it still exists.
    std::lock_guard<std::mutex> guard(source->sessionMutex);
    source->session = source->backends();
    AudioBackend& audio = *source->session;

    // Read before the devices are listed. A device that comes or goes during the listing then
    // makes the count differ from this one, and restartDueLocked allows a new attempt; read
    // afterwards, that change would be missed.
    source->devicesAtAttempt = audio.deviceEvents();
    std::vector<std::uint32_t> ids;
    const AudioResult listed = audio.deviceIds(ids);
    // Without its sound server the session lists what the machine has beside it: a device it
    // does not have there is waited for on the server.
    const std::string serverWhy = audio.serverProblem();
    // Moves source into the result, so its callers return at once and use source no more. The
    // source keeps its session without a stream: start accepts that state, and restartDueLocked
    // asks this session whether the server answers.
    const auto waitForServer = [&] {
        LOG_WARNING(source->logger, source->prefix + escapeForLog(source->noteServerMissing(serverWhy)));
        return Opened{std::move(source), std::string(), false};
    };
    if (!listed.ok())
        return serverWhy.empty() ? refusal("cannot list audio devices: " + audioErrorText(listed)) : waitForServer();
    if (ids.empty())
        // What the settings screen shows beside the channel: what to set up.
        return serverWhy.empty()
            ? refusal("No audio devices found: the sound server offers no input. For the service, name the card "
                      "in /etc/vexmora-logger/pulse.pa.d/ (see the README), then choose it as this channel's device")
            : waitForServer();

    const std::string& name = request.deviceName;
    std::uint32_t chosen = audio.defaultInputDevice();
    // The default input is taken only when no name is configured. A configured name either picks
    // one device or ends the open.
    if (!name.empty()) {
        const DeviceChoice choice = chooseDevice(audio, ids, name, false, source->logger);
        // With the server missing, a device that is not found may only be out of sight, so it is
        // waited for. One found beside the server is used at once, and an ambiguous name is
        // refused either way.
        if (choice.outcome == DeviceChoice::Outcome::NotFound && !serverWhy.empty())
            return waitForServer();
        if (choice.outcome == DeviceChoice::Outcome::NotFound)
            return refusal("Configured input device '" + name + "' not found. Available inputs: "
                           + (choice.inputs.empty() ? std::string("(none)") : quotedList(choice.inputs))
                           + ". Re-pick the device for this channel; refusing to record from a different source "
                             "than configured.");
        if (choice.outcome == DeviceChoice::Outcome::Ambiguous)
            return refusal("Configured input device '" + name + "' is an ambiguous device name: it matches "
                           + quotedList(choice.candidates)
                           + ". Enter the full name of one of them for this channel; refusing to guess which "
                             "source to record.");
        chosen = choice.id;
    }

    AudioDeviceInfo device;
    const AudioResult queried = audio.deviceInfo(chosen, device);
    if (!queried.ok())
        return refusal("cannot query the input device: " + audioErrorText(queried));
    // chooseDevice has already left out devices without inputs; the default device has not been
    // through that check.
    if (device.inputChannels <= 0)
        return refusal("Device '" + device.name + "' has no input channels");
    // The full name as the system gives it, which restarts look for exactly. If the configured
    // 'usb' picked 'USB Codec', a restart wants 'USB Codec' and does not take another card that
    // merely contains 'usb'.
    source->openedDevice = device.name;
    request.captureChannels = std::max(1, std::min(request.channels, device.inputChannels));
    if (request.captureChannels < request.channels)
        LOG_WARNING(source->logger, source->prefix + escapeForLog(source->formatChange()));

    // The stream is only opened here. start sets it running, and until then watch leaves the
    // source alone.
    const AudioResult opened = source->openCaptureStream(audio, chosen, device, false);
    if (!opened.ok()) {
        const std::string text = "cannot open input device '" + device.name + "': " + audioErrorText(opened);
        LOG_ERROR(source->logger, source->prefix + escapeForLog(text));
        return Opened{nullptr, text, false};
    }
    return Opened{std::move(source), std::string(), false};
}

bool SoundCardSource::start(std::string* error)
{
    AudioResult result;
    {
        std::lock_guard<std::mutex> guard(sessionMutex);
        // open left a session without a stream because the server was missing. Reporting success
        // here sets started, without which watch would return early and never open the stream.
        if (session && !session->isStreamOpen() && !serverProblem().empty()) {
            started = true; // the watch opens the stream once the server answers
            return true;
        }
        result = session ? session->startStream()
                         : AudioResult::failure(AudioResult::InvalidUse, "the capture stream was closed");
    }
    if (result.ok()) {
        started = true;
        return true;
    }
    const std::string text = "cannot start input device '" + openedDevice + "': " + audioErrorText(result);
    LOG_ERROR(logger, prefix + escapeForLog(text));
    setError(error, text);
    return false;
}

// Opens the capture stream on the chosen device at the channel's rate; when the device
// refuses it, once more at the device's preferred rate (normalised to one the writers can
// encode). The channel keeps the rate of the last attempt.
AudioResult SoundCardSource::openCaptureStream(AudioBackend& audio, std::uint32_t deviceId,
                                               const AudioDeviceInfo& device, bool restart)
{
    CaptureParams params;
    params.deviceId = deviceId;
    params.channels = captureChannels;
    params.sampleRate = sampleRate;
    params.significantBits = bitDepth;
    params.streamName = "vexmora.logger." + sanitizeChannelId(channelId);

    AudioResult opened = audio.openCapture(params, callback);
    // The retry needs a different rate to try: with no preferred rate, or one equal to the rate
    // just refused, the first failure is returned as it is.
    const int preferred = device.preferredSampleRate;
    if (opened.ok() || preferred == 0 || preferred == sampleRate)
        return opened;
    LOG_WARNING(logger, prefix + (restart ? "restart openStream at " : "openStream at ")
                            + std::to_string(sampleRate.load()) + " Hz failed ("
                            + escapeForLog(audioErrorText(opened)) + "); retrying at the device's preferred "
                            + std::to_string(preferred) + " Hz");
    const int normalised = normalizeSampleRate(preferred);
    if (normalised != preferred)
        LOG_WARNING(logger, prefix + "the device prefers " + std::to_string(preferred)
                                + " Hz, which this engine does not support (32000, 44100 or 48000 only -- the MPEG "
                                  "writers cannot encode anything else); asking for "
                                + std::to_string(normalised) + " Hz instead");
    // Stored before the second attempt and kept whatever its outcome, so a later restart begins
    // with this rate. A channel at 48000 Hz on a card that takes only 44100 and prefers it fails
    // once, opens at 44100 and stays there.
    sampleRate = normalised;
    params.sampleRate = normalised;
    return audio.openCapture(params, callback);
}

std::string SoundCardSource::formatChange() const
{
    // Copied once so that the test and the text agree on one value. With 1 input for 2 channels
    // the text says the input is copied to each; with enough inputs it is empty.
    const int captured = captureChannels;
    if (captured >= channels)
        return std::string();
    return "the card '" + openedDevice + "' has " + std::to_string(captured) + " input channel"
        + (captured == 1 ? "" : "s") + "; recorded as " + std::to_string(channels) + " channels, "
        + (captured == 1 ? "the input copied to each" : "the inputs copied to the rest");
}

std::chrono::milliseconds SoundCardSource::serverHolds() const
{
    std::lock_guard<std::mutex> guard(sessionMutex);
    return session ? session->heldBySystem() : std::chrono::milliseconds(0);
}

void SoundCardSource::stop()
{
    // Cleared before the lock is taken, as a restart may hold it for long: watch and knownSilence
    // then return early instead of queueing behind it.
    started = false;
    AudioResult result;
    {
        std::lock_guard<std::mutex> guard(sessionMutex);
        result = endSessionLocked();
    }
    // Thrown only after the session has ended and the lock is released, so a caller that catches
    // this has a stopped source all the same.
    if (!result.ok())
        throw std::runtime_error(audioErrorText(result));
}

AudioResult SoundCardSource::endSessionLocked()
{
    // The session goes also when the back end throws.
    const std::unique_ptr<AudioBackend> ending = std::move(session);
    AudioResult result;
    if (!ending)
        return result;
    // Stops before closing, and only the stop's result is returned. The back end itself is
    // destroyed when ending leaves scope.
    if (ending->isStreamRunning())
        result = ending->stopStream();
    if (ending->isStreamOpen())
        ending->closeStream();
    return result;
}

bool SoundCardSource::watch(std::int64_t now, std::int64_t quietMs, const std::function<void()>& ended)
{
    // A source still starting belongs to the thread that starts it.
    if (!running || !started)
        return false;
    std::lock_guard<std::mutex> guard(sessionMutex);
    // No session at all counts as not running, which is the state after a restart whose back end
    // could not be created. It leads to a new attempt like a stopped stream does.
    const bool notRunning = !session || !session->isStreamRunning();
    // A suspended device delivers nothing whatever stream reads it.
    const bool stuck = !notRunning && !session->isStreamSuspended() && quietMs >= silentReopenAfter.count();
    if (!notRunning && !stuck)
        return false;
    if (!restartDueLocked(now))
        return false;
    // Set before the attempt, so a failed one also starts a new interval, and so does one brought
    // forward by a device event.
    lastRestartAttempt = now;
    // Whole seconds, cut off: 12500 ms without audio is logged as 12 s.
    LOG_WARNING(logger, prefix + "soundcard "
                            + (notRunning ? std::string("stream is not running")
                                          : "has delivered no audio for " + std::to_string(quietMs / 1000) + " s")
                            + "; re-enumerating devices and attempting to reopen it...");
    return restartLocked(ended);
}

bool SoundCardSource::restartDueLocked(std::int64_t now)
{
    // The interval is the slowest way to a new attempt. The checks below can allow one earlier,
    // but they need a session to ask.
    if (elapsedSince(lastRestartAttempt, now) >= ticksOf(restartInterval.count()))
        return true;
    if (!session)
        return false;
    // A card was plugged in or removed since the last attempt listed the devices, so a new listing
    // may end differently.
    if (session->deviceEvents() != devicesAtAttempt)
        return true;
    // The server is asked only while it is noted as missing, and at most once per
    // serverLookInterval.
    if (serverProblem().empty() || elapsedSince(lastServerLook, now) < ticksOf(serverLookInterval.count()))
        return false;
    lastServerLook = now;
    return session->serverReachableNow();
}

// Returns the text it stores, so that the callers log the same words downProblem reports.
std::string SoundCardSource::noteServerMissing(const std::string& why)
{
    const std::string text = "The sound server (PulseAudio) cannot be reached (" + why
        + "); the channel records as soon as it answers.";
    std::lock_guard<std::mutex> lock(problemMutex);
    serverMissing = text;
    return text;
}

std::string SoundCardSource::serverProblem() const
{
    std::lock_guard<std::mutex> lock(problemMutex);
    return serverMissing;
}

ChannelSource::Silence SoundCardSource::knownSilence() const
{
    // Read without the lock, so a source that has not started or was stopped answers at once. Past
    // this point the call waits for a restart in progress.
    if (!started)
        return Silence::Stopped;
    std::lock_guard<std::mutex> guard(sessionMutex);
    if (!session || !session->isStreamRunning())
        return Silence::Stopped;
    return session->isStreamSuspended() ? Silence::Suspended : Silence::Unknown;
}

std::string SoundCardSource::downProblem() const
{
    std::lock_guard<std::mutex> lock(problemMutex);
    // A missing server goes first: without it nothing certain can be said about the device.
    if (!serverMissing.empty())
        return serverMissing;
    if (deviceGone)
        return "Input device '" + deviceName + "' is no longer present; channel is down until it returns.";
    return ambiguity;
}

// A new session finds the device again by the exact name the open chose: a device that is
// gone keeps the channel down; no other device is ever taken instead.
bool SoundCardSource::restartLocked(const std::function<void()>& ended)
{
    try {
        endSessionLocked(); // whatever the old session says, a new one is tried
    } catch (...) {
    }
    // What the old stream handed on is in the channel's queue now, before anything of a
    // new one.
    if (ended)
        ended();
    // The channel may have stopped while the old stream was ending. ended has been called by then
    // in either case, still under sessionMutex, so that callback must not call methods here that
    // lock it.
    if (!running)
        return false;
    try {
        // The new session is stored at once and stays after a failed attempt, so that
        // restartDueLocked can watch its device events and ask it for the server.
        session = backends();
        AudioBackend& audio = *session;
        devicesAtAttempt = audio.deviceEvents();
        std::vector<std::uint32_t> ids;
        const AudioResult listed = audio.deviceIds(ids);
        const std::string serverWhy = audio.serverProblem();
        // openedDevice is empty when open returned still waiting for the server. The configured
        // name is then matched as in open, partial names included.
        const bool byOpenedName = !openedDevice.empty();
        // A failed or empty listing leaves the default outcome, NotFound. With the server missing
        // it therefore falls into the waiting branch below and is not taken for a device that has
        // gone.
        const DeviceChoice choice = listed.ok() && !ids.empty()
            ? chooseDevice(audio, ids, byOpenedName ? openedDevice : deviceName, byOpenedName, logger)
            : DeviceChoice{};
        if (choice.outcome == DeviceChoice::Outcome::NotFound && !serverWhy.empty()) {
            const std::string before = serverProblem();
            const std::string text = noteServerMissing(serverWhy);
            // Attempts repeat for as long as the server is away; the line is logged again only
            // when the reason changes.
            if (text != before)
                LOG_ERROR(logger, prefix + escapeForLog(text));
            return false;
        }
        {
            // Cleared before the device is judged, since downProblem would otherwise go on naming
            // the server in place of the device.
            std::lock_guard<std::mutex> lock(problemMutex);
            serverMissing.clear();
        }
        if (!listed.ok() || ids.empty()) {
            LOG_WARNING(logger, prefix + "cannot restart soundcard stream, no devices found");
            return false;
        }
        if (choice.outcome == DeviceChoice::Outcome::NotFound) {
            LOG_ERROR(logger, prefix + "configured input device '" + escapeForLog(deviceName)
                                  + "' is gone; NOT substituting the default device. The channel stays down until the "
                                    "device returns or is re-picked in the configuration.");
            std::lock_guard<std::mutex> lock(problemMutex);
            deviceGone = true;
            return false;
        }
        if (choice.outcome == DeviceChoice::Outcome::Ambiguous) {
            const std::string text = "Input device '" + deviceName + "' is an ambiguous device name now: it matches "
                + quotedList(choice.candidates) + "; channel is down until only one remains or it is re-picked.";
            LOG_ERROR(logger, prefix + escapeForLog(text));
            std::lock_guard<std::mutex> lock(problemMutex);
            ambiguity = text;
            return false;
        }

        AudioDeviceInfo device;
        const AudioResult queried = audio.deviceInfo(choice.id, device);
        if (!queried.ok())
            throw std::runtime_error(audioErrorText(queried));
        if (device.inputChannels <= 0) {
            LOG_WARNING(logger, prefix + "device '" + escapeForLog(device.name) + "' has no input channels");
            return false;
        }
        // Settled before the stream is opened, because openCaptureStream asks for captureChannels.
        // For a channel of 2, a card with 8 inputs gives 2 and a card with 1 gives 1.
        const int newCount = std::max(1, std::min(device.inputChannels, channels));
        if (newCount != captureChannels) {
            captureChannels = newCount;
            LOG_WARNING(logger, prefix + "device '" + escapeForLog(device.name) + "' now offers "
                                    + std::to_string(device.inputChannels) + " input channel(s); "
                                    + (newCount < channels ? formatChange() : "recording them as they are"));
        }
        const AudioResult opened = openCaptureStream(audio, choice.id, device, true);
        if (!opened.ok() || !audio.isStreamOpen()) {
            LOG_ERROR(logger, prefix + "restart could not reopen '" + escapeForLog(device.name)
                                  + "': " + escapeForLog(audioErrorText(opened)));
            return false;
        }
        if (!running)
            return false; // the opened stream closes with the session at the channel's stop
        const AudioResult started = audio.startStream();
        // The open stream stays in the session. watch finds it not running, and the next attempt
        // ends that session before it makes a new one.
        if (!started.ok()) {
            LOG_ERROR(logger, prefix + "restart could not start '" + escapeForLog(device.name)
                                  + "': " + escapeForLog(audioErrorText(started)));
            return false;
        }
        {
            // The device's problems are cleared only once the stream runs, so downProblem keeps
            // its reason through attempts that find the device but cannot open it.
            std::lock_guard<std::mutex> lock(problemMutex);
            deviceGone = false;
            ambiguity.clear();
        }
        LOG_INFO(logger, prefix + "RtAudio soundcard stream successfully recovered and restarted.");
        return true;
    } catch (const std::exception& e) {
        // Nothing thrown by an attempt reaches the caller of watch; it counts as failed and is
        // tried again when due. If creating the back end threw, there is no session and only the
        // interval brings the next attempt.
        LOG_WARNING(logger, prefix + "soundcard restart attempt failed: " + escapeForLog(exceptionText(e)));
    } catch (...) {
        LOG_WARNING(logger, prefix + "soundcard restart attempt failed: unknown exception");
    }
    return false;
}
