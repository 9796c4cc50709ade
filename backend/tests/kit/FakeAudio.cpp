/*
 * Keeps the devices, failure rules and open streams of a simulated sound system and feeds blocks
 * to the streams' callbacks. Operations on streams first copy the stream list under the main
 * mutex, then lock one stream at a time by its callbackMutex, so the main mutex is free while a
 * callback runs. Deliveries come from the calling thread or the pacing thread and take the same
 * path. Held starts and pacing each have a mutex and condition variable of their own.
 */
#include "kit/FakeAudio.h"

#include "kit/FakeAudioBackend.h"

#include <algorithm>

std::shared_ptr<FakeAudio> FakeAudio::create()
{
    return std::shared_ptr<FakeAudio>(new FakeAudio());
}

FakeAudio::~FakeAudio()
{
    // The pacing thread uses this object, so it must be joined before the members go.
    stopPacing();
}

AudioBackendFactory FakeAudio::factory()
{
    std::shared_ptr<FakeAudio> self = shared_from_this();
    return [self] { return std::make_unique<FakeAudioBackend>(self); };
}

std::uint32_t FakeAudio::addDevice(const Device& d)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Ids count up from 0 and the counter never goes back, so a device added again under the same
    // name gets a new id.
    const std::uint32_t id = nextId++;
    devices[id] = d;
    return id;
}

void FakeAudio::removeDevice(const std::string& name)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = devices.begin(); it != devices.end();) {
            if (it->second.name == name)
                it = devices.erase(it);
            else
                ++it;
        }
    }
    // The main mutex is released by now because the snapshot takes it again. Taking callbackMutex
    // waits for a block in progress, so a stream marked here receives nothing after this method
    // returns.
    for (const auto& s : streamsSnapshot()) {
        if (s->deviceName != name)
            continue;
        std::lock_guard<std::mutex> lock(s->callbackMutex);
        s->running = false;
    }
}

void FakeAudio::setDefaultInput(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex);
    defaultName = name;
}

void FakeAudio::setDefaultOutput(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex);
    defaultOutputName = name;
}

void FakeAudio::failOpen(const std::string& deviceName, AudioResult result)
{
    std::lock_guard<std::mutex> lock(mutex);
    openFailures[deviceName] = std::move(result);
}

void FakeAudio::failStart(const std::string& deviceName, AudioResult result)
{
    std::lock_guard<std::mutex> lock(mutex);
    startFailures[deviceName] = std::move(result);
}

void FakeAudio::failQuery(const std::string& deviceName, AudioResult result)
{
    std::lock_guard<std::mutex> lock(mutex);
    queryFailures[deviceName] = std::move(result);
}

void FakeAudio::failDeviceList(AudioResult result)
{
    std::lock_guard<std::mutex> lock(mutex);
    listFailure = std::move(result);
}

void FakeAudio::suspend(const std::string& deviceName, bool suspended)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Any earlier entry is removed first, so suspending twice leaves one entry and a single
        // resume ends it. The list serves streams opened later; those already open are marked
        // below.
        suspendedDevices.erase(std::remove(suspendedDevices.begin(), suspendedDevices.end(), deviceName),
                               suspendedDevices.end());
        if (suspended)
            suspendedDevices.push_back(deviceName);
    }
    for (const auto& s : streamsSnapshot()) {
        if (s->deviceName != deviceName)
            continue;
        std::lock_guard<std::mutex> lock(s->callbackMutex);
        s->suspended = suspended;
    }
}

void FakeAudio::holdStarts(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(holdMutex);
        startsHeld = hold;
    }
    holdCv.notify_all();
}

bool FakeAudio::waitForHeldStart(std::chrono::milliseconds timeout, int count)
{
    std::unique_lock<std::mutex> lock(holdMutex);
    // Counts the starts waiting at this moment, not all that ever waited.
    return holdCv.wait_for(lock, timeout, [this, count] { return startsWaiting >= count; });
}

void FakeAudio::waitWhileStartsHeld()
{
    std::unique_lock<std::mutex> lock(holdMutex);
    ++startsWaiting;
    // Tells waitForHeldStart() about the new count. Both kinds of waiter share this condition
    // variable, hence notify_all. With no hold the count goes up and down under one lock, so
    // nobody sees it change.
    holdCv.notify_all();
    holdCv.wait(lock, [this] { return !startsHeld; });
    --startsWaiting;
}

bool FakeAudio::holdForStop(const std::string& streamName, unsigned frames, float value)
{
    for (const auto& s : streamsSnapshot()) {
        std::lock_guard<std::mutex> lock(s->callbackMutex);
        if (s->streamName == streamName && s->running) {
            // Samples are interleaved, so 480 frames in stereo are 960 values. A block already
            // kept for the stop is replaced, and only the first running stream of that name gets
            // one.
            s->atStop.assign(static_cast<std::size_t>(frames) * s->params.channels, value);
            return true;
        }
    }
    return false;
}

std::vector<FakeAudio::StreamInfo> FakeAudio::openStreams() const
{
    std::vector<StreamInfo> result;
    for (const auto& s : streamsSnapshot()) {
        std::lock_guard<std::mutex> lock(s->callbackMutex);
        if (s->open)
            result.push_back(StreamInfo{s->streamName, s->deviceName, s->params, s->running, s->output});
    }
    return result;
}

int FakeAudio::opens(const std::string& streamName) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = openCounts.find(streamName);
    return it == openCounts.end() ? 0 : it->second;
}

bool FakeAudio::isRunning(const std::string& streamName) const
{
    for (const auto& s : streamsSnapshot()) {
        std::lock_guard<std::mutex> lock(s->callbackMutex);
        if (s->streamName == streamName && s->running)
            return true;
    }
    return false;
}

bool FakeAudio::waitForRunning(const std::string& streamName, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!isRunning(streamName)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool FakeAudio::deliverTo(Stream& s, unsigned frames, float value)
{
    return deliverBlock(s, std::vector<float>(static_cast<std::size_t>(frames) * s.params.channels, value));
}

bool FakeAudio::deliverBlock(Stream& s, const std::vector<float>& samples)
{
    std::lock_guard<std::mutex> lock(s.callbackMutex);
    // A suspended stream still counts as running but gets nothing. The channel check also keeps
    // the division below from dividing by zero.
    if (!s.running || s.suspended || !s.callback || s.params.channels == 0)
        return false;
    // The callback gets frames, not samples: 960 samples in stereo are 480 frames, and a remainder
    // that fills no frame is not counted. It runs with callbackMutex held, so it must not call
    // back into methods that lock the same stream, such as isRunning().
    s.callback(samples.data(), static_cast<unsigned>(samples.size() / s.params.channels));
    return true;
}

bool FakeAudio::deliver(const std::string& streamName, unsigned frames, float value)
{
    bool delivered = false;
    for (const auto& s : streamsSnapshot()) {
        // No early exit: every stream of that name gets the block, and one success is enough for
        // true.
        if (s->streamName == streamName)
            delivered |= deliverTo(*s, frames, value);
    }
    return delivered;
}

bool FakeAudio::deliverSamples(const std::string& streamName, const std::vector<float>& samples)
{
    bool delivered = false;
    for (const auto& s : streamsSnapshot()) {
        if (s->streamName == streamName)
            delivered |= deliverBlock(*s, samples);
    }
    return delivered;
}

std::optional<std::vector<float>> FakeAudio::pull(const std::string& streamName, unsigned frames)
{
    for (const auto& s : streamsSnapshot()) {
        std::lock_guard<std::mutex> lock(s->callbackMutex);
        // Streams that are stopped or have no fill callback are passed over; the first one left
        // answers alone.
        if (s->streamName != streamName || !s->running || !s->fill)
            continue;
        // Poison, so that a sample the callback leaves unwritten shows.
        std::vector<float> buffer(static_cast<std::size_t>(frames) * s->params.channels, 99.0f);
        s->fill(buffer.data(), frames);
        return buffer;
    }
    return std::nullopt;
}

std::size_t FakeAudio::deliverAll(unsigned frames, float value)
{
    std::size_t count = 0;
    for (const auto& s : streamsSnapshot())
        count += deliverTo(*s, frames, value) ? 1 : 0;
    return count;
}

void FakeAudio::startPacing(std::chrono::milliseconds period, unsigned frames, float value)
{
    pace(period, frames, value, false);
}

void FakeAudio::startClockedPacing(std::chrono::milliseconds period, unsigned frames, float value)
{
    pace(period, frames, value, true);
}

void FakeAudio::pace(std::chrono::milliseconds period, unsigned frames, float value, bool clocked)
{
    // An earlier pacing thread must be joined first: assigning to a std::thread that is still
    // joinable ends the program. Clearing the stop flag before that join could also make the old
    // thread miss its stop.
    stopPacing();
    {
        std::lock_guard<std::mutex> lock(pacingMutex);
        pacingStop = false;
    }
    pacer = std::thread([this, period, frames, value, clocked] {
        auto due = std::chrono::steady_clock::now() + period;
        std::unique_lock<std::mutex> lock(pacingMutex);
        // True means a stop was asked for and ends the loop; false means the block is due.
        while (!pacingCv.wait_until(lock, due, [this] { return pacingStop; })) {
            // Released during delivery, so stopPacing() can set its flag while a callback is slow.
            lock.unlock();
            deliverAll(frames, value);
            lock.lock();
            // With a 10 ms period, take a block due at 10 that is finished only at 35. The clocked
            // pace sets 20 and then 30, both past, so two blocks follow at once and the next is
            // due at 40. The plain pace skips the lost time and sets 45.
            due = clocked ? due + period : std::chrono::steady_clock::now() + period;
        }
    });
}

void FakeAudio::stopPacing()
{
    {
        std::lock_guard<std::mutex> lock(pacingMutex);
        pacingStop = true;
    }
    pacingCv.notify_all();
    // Not joinable when pacing never ran or was already stopped, so extra calls do nothing. The
    // join waits for a delivery in progress, so a callback on the pacing thread must not call
    // this.
    if (pacer.joinable())
        pacer.join();
}

std::vector<std::uint32_t> FakeAudio::presentIds() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::uint32_t> ids;
    for (const auto& d : devices)
        ids.push_back(d.first);
    return ids;
}

std::optional<FakeAudio::Device> FakeAudio::device(std::uint32_t id) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = devices.find(id);
    if (it == devices.end())
        return std::nullopt;
    return it->second;
}

std::uint32_t FakeAudio::defaultInput() const
{
    return defaultDevice(true);
}

std::uint32_t FakeAudio::defaultOutput() const
{
    return defaultDevice(false);
}

std::uint32_t FakeAudio::defaultDevice(bool input) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const std::string& name = input ? defaultName : defaultOutputName;
    for (const auto& d : devices) {
        // A name set by the test must match exactly, whatever inputs or outputs the device has;
        // without a name, the first device with a channel in the wanted direction wins. The map is
        // ordered by id, so first means added earliest.
        if (name.empty() ? (input ? d.second.inputs : d.second.outputs) > 0 : d.second.name == name)
            return d.first;
    }
    // When nothing matches, for instance because the named default was removed, the device with
    // the lowest id stands in; with no devices the result is 0.
    return devices.empty() ? 0 : devices.begin()->first;
}

AudioResult FakeAudio::rule(const std::map<std::string, AudioResult>& rules, const std::string& deviceName) const
{
    std::lock_guard<std::mutex> lock(mutex);
    // The device's own rule comes before the general one. A stored success is passed over, so
    // clearing a device's rule lets the general rule apply to it again.
    for (const auto& key : {deviceName, std::string()}) {
        auto it = rules.find(key);
        if (it != rules.end() && !it->second.ok())
            return it->second;
    }
    return {};
}

AudioResult FakeAudio::queryRule(const std::string& deviceName) const
{
    return rule(queryFailures, deviceName);
}

AudioResult FakeAudio::openRule(const std::string& deviceName) const
{
    return rule(openFailures, deviceName);
}

AudioResult FakeAudio::startRule(const std::string& deviceName) const
{
    return rule(startFailures, deviceName);
}

AudioResult FakeAudio::listRule() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return listFailure;
}

void FakeAudio::registerStream(const std::shared_ptr<Stream>& stream)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Set before the stream joins the list, so no delivery can find a stream on a suspended device
    // unmarked.
    stream->suspended =
        std::find(suspendedDevices.begin(), suspendedDevices.end(), stream->deviceName) != suspendedDevices.end();
    streams.push_back(stream);
    // Counted here and not reduced by unregisterStream(), so opens() includes streams closed
    // since.
    ++openCounts[stream->streamName];
}

void FakeAudio::unregisterStream(const std::shared_ptr<Stream>& stream)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Only the list lets go of the stream; a snapshot taken earlier keeps the object and its mutex
    // alive.
    streams.erase(std::remove(streams.begin(), streams.end(), stream), streams.end());
}

std::vector<std::shared_ptr<FakeAudio::Stream>> FakeAudio::streamsSnapshot() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // Copies the shared pointers, which lets callers lock a stream without holding the main mutex.
    // A stream may stop or leave the list meanwhile, so callers check its state under
    // callbackMutex.
    return streams;
}
