#pragma once
#include "engine/AudioBackend.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A scripted sound system for tests, behind the engine's AudioBackend interface. One
// FakeAudio is the machine: its devices, its failure rules and its open capture streams.
// factory() gives the AudioBackendFactory to hand to the engine; every session it makes
// (FakeAudioBackend) lists the devices present at that moment and opens its stream here.
//
// Devices appear (addDevice) and vanish (removeDevice: the streams on it stop and stop
// delivering). Opens, starts, device lists and single device queries can be made to fail.
// Blocks are delivered on demand (deliver, deliverAll) on the calling thread, or by a pacing
// thread (startPacing) that stands in for the audio library's capture thread. As with the
// real library, a stream's stop waits for a callback in progress, and no callback follows it.
// Every operation may be called from any thread.
class FakeAudio : public std::enable_shared_from_this<FakeAudio> {
public:
    struct Device {
        std::string name;
        int inputs = 2;
        int outputs = 0;
        int preferredRate = 48000;
        std::vector<int> refusedRates{}; // opens at these rates fail with "invalid parameter"
    };

    // One stream (capture or output) as the engine opened it.
    struct StreamInfo {
        std::string streamName;
        std::string deviceName;
        CaptureParams params;
        bool running = false;
        bool output = false;
    };

    static std::shared_ptr<FakeAudio> create();
    ~FakeAudio();

    AudioBackendFactory factory();

    // Returns the new device's id; ids are never reused.
    std::uint32_t addDevice(const Device& device);
    // The device leaves the machine; streams open on it stop delivering and stop running.
    void removeDevice(const std::string& name);
    // The default input: the named device, or (empty name, the initial state) the first
    // present device that has inputs.
    void setDefaultInput(const std::string& name);
    // The same for the default output (the first present device that has outputs).
    void setDefaultOutput(const std::string& name);

    // Failure rules, by device name; an empty name applies to every device. A default
    // result (code 0) removes the rule.
    void failOpen(const std::string& deviceName, AudioResult result);
    void failStart(const std::string& deviceName, AudioResult result);
    void failQuery(const std::string& deviceName, AudioResult result);
    void failDeviceList(AudioResult result);

    // The device is suspended (or resumed): its streams stay open and running but deliver
    // nothing meanwhile, and say so.
    void suspend(const std::string& deviceName, bool suspended);
    // While held, every stream start waits (as a start on a busy sound server does) until
    // the hold ends.
    void holdStarts(bool hold);
    // Waits until `count` starts wait on the hold at once; false after the timeout.
    bool waitForHeldStart(std::chrono::milliseconds timeout, int count = 1);
    // The running stream of that name has a block of `frames` frames of `value` that the
    // sound system already delivered to it: its next stop hands it on first. False when no
    // such stream runs.
    bool holdForStop(const std::string& streamName, unsigned frames, float value);

    // The streams that are open now, in the order they were opened.
    std::vector<StreamInfo> openStreams() const;
    // Successful opens so far under a stream name ("vexmora.logger.<sanitized id>").
    int opens(const std::string& streamName) const;
    bool isRunning(const std::string& streamName) const;
    // Waits until a stream of that name runs; false after the timeout.
    bool waitForRunning(const std::string& streamName, std::chrono::milliseconds timeout) const;

    // One block of `frames` frames, every sample `value`, in the stream's own channel count.
    // False when no running stream has that name.
    bool deliver(const std::string& streamName, unsigned frames, float value);
    // One block of exactly these interleaved samples (in the stream's channel count).
    bool deliverSamples(const std::string& streamName, const std::vector<float>& samples);
    // The same block to every running stream; returns how many got it.
    std::size_t deliverAll(unsigned frames, float value);
    // What the running output stream of that name writes into a buffer of `frames` frames
    // (one call of its callback, as the audio library's playback thread makes it); nothing
    // when no such stream runs.
    std::optional<std::vector<float>> pull(const std::string& streamName, unsigned frames);

    // A thread that calls deliverAll(frames, value) every period until stopPacing (or the
    // destructor).
    void startPacing(std::chrono::milliseconds period, unsigned frames, float value);
    // The same on a card's clock: a block due while a busy machine held the thread back comes
    // as soon as it runs again, so the frames delivered keep up with the time that passed.
    void startClockedPacing(std::chrono::milliseconds period, unsigned frames, float value);
    void stopPacing();

private:
    friend class FakeAudioBackend;
    void pace(std::chrono::milliseconds period, unsigned frames, float value, bool clocked);

    // One open stream. The callback runs under callbackMutex, so a stop waits for it.
    struct Stream {
        std::string streamName;
        std::string deviceName;
        CaptureParams params;
        CaptureCallback callback;
        OutputCallback fill; // output streams
        bool output = false;
        std::mutex callbackMutex;
        bool running = false;       // under callbackMutex
        bool open = true;           // under callbackMutex
        bool suspended = false;     // under callbackMutex
        std::vector<float> atStop;  // under callbackMutex: handed on by the next stop
    };

    FakeAudio() = default;
    std::vector<std::uint32_t> presentIds() const;
    std::optional<Device> device(std::uint32_t id) const;
    std::uint32_t defaultInput() const;
    std::uint32_t defaultOutput() const;
    std::uint32_t defaultDevice(bool input) const;
    AudioResult rule(const std::map<std::string, AudioResult>& rules, const std::string& deviceName) const;
    AudioResult queryRule(const std::string& deviceName) const;
    AudioResult listRule() const;
    AudioResult openRule(const std::string& deviceName) const;
    AudioResult startRule(const std::string& deviceName) const;
    void registerStream(const std::shared_ptr<Stream>& stream);
    void unregisterStream(const std::shared_ptr<Stream>& stream);
    std::vector<std::shared_ptr<Stream>> streamsSnapshot() const;
    static bool deliverTo(Stream& stream, unsigned frames, float value);
    static bool deliverBlock(Stream& stream, const std::vector<float>& samples);

    mutable std::mutex mutex; // devices, rules, the stream list; never held during a callback
    std::map<std::uint32_t, Device> devices;
    std::uint32_t nextId = 0;
    std::string defaultName, defaultOutputName;
    std::map<std::string, AudioResult> openFailures, startFailures, queryFailures;
    AudioResult listFailure;
    std::vector<std::shared_ptr<Stream>> streams;
    std::map<std::string, int> openCounts;
    std::vector<std::string> suspendedDevices;

    std::mutex holdMutex;
    std::condition_variable holdCv;
    bool startsHeld = false;
    int startsWaiting = 0;
    void waitWhileStartsHeld();

    std::mutex pacingMutex;
    std::condition_variable pacingCv;
    bool pacingStop = false;
    std::thread pacer;
};
