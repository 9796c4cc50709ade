#pragma once
#include "engine/AudioBackend.h"

#include <Poco/Logger.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The monitored channel on a local output. The capture side pushes every block of that
// channel; the output's callback drains a FIFO of frames, so blocks of any size play whole
// and gapless whatever the output's buffer length. The FIFO plays once it holds a cushion
// (after the start, and again after it ran dry): the largest block so far and latenessMs
// beyond it. A FIFO that played each frame the moment it came would run dry before every
// block (a sound card's come a tenth of a second at a time) and before every late one on a
// busy machine, a gap each time. Beyond a second it drops back to the cushion (a source whose
// clock runs ahead of the output's). The output opens at the channel's rate (the sound server
// resamples) or, when the device refuses it, at the device's own rate with linear resampling
// here; its buffer at the server keeps playing while this process is held up.
//
// start and stop are called by one thread at a time (the engine's monitorControlMutex); push
// comes from capture threads, the fill from the back end's playback thread.
class MonitorPlayback {
public:
    static constexpr const char* streamName = "vexmora.logger.monitor";
    // How late a block may come on a busy machine, in ms: the cushion beyond the largest block.
    static constexpr int latenessMs = 150;
    // The output's buffers of 1024 frames ahead at the server (256 ms at 48 kHz): it plays on
    // while this process's audio thread waits that long for a processor.
    static constexpr int outputBuffers = 12;

    MonitorPlayback(AudioBackendFactory factory, Poco::Logger& logger);
    ~MonitorPlayback();
    MonitorPlayback(const MonitorPlayback&) = delete;
    MonitorPlayback& operator=(const MonitorPlayback&) = delete;

    // Plays from now on on the device whose name contains `deviceName` (any case), else on
    // the default output. An empty name starts nothing, logs nothing and leaves a playback
    // that runs as it is. Failures are logged, never thrown.
    void start(const std::string& deviceName, int channelRate);
    void stop();
    bool running() const { return playing.load(); }

    // One block of `frames` interleaved frames with `channels` channels at `sampleRate`.
    void push(const float* samples, std::size_t frames, int channels, int sampleRate);

private:
    void fill(float* out, unsigned frames);
    void closeSession();
    // Under fifoMutex: one output frame into the FIFO; a full FIFO drops its oldest frames
    // down to the cushion first.
    void putFrame(float left, float right);
    // Under fifoMutex, in samples; at most half the FIFO.
    std::size_t cushion() const;

    AudioBackendFactory factory;
    Poco::Logger& logger;
    std::unique_ptr<AudioBackend> session;
    std::atomic<bool> playing{false};
    std::atomic<int> outChannels{2};

    std::mutex fifoMutex;
    int outRate = 48000;
    std::vector<float> ring; // ringChannels samples a frame
    std::size_t ringChannels = 2;
    std::size_t head = 0;    // first queued sample
    std::size_t queued = 0;  // samples
    std::size_t largestBlock = 0; // samples one push put in, at most
    bool gathering = true;        // nothing plays until the cushion is queued
    // Linear resampling across blocks: where the next output frame lies, in input frames
    // from the start of the next block (-1 is the last frame of the block before).
    double position = -1.0;
    float lastLeft = 0.0f, lastRight = 0.0f;
};
