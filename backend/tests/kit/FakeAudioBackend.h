#pragma once
#include "kit/FakeAudio.h"

// One session with a FakeAudio machine (what one audio-library object is to the engine): it
// lists the devices present when deviceIds is called and holds at most one stream,
// capture or output.
// Used by one thread at a time, like the real thing.
class FakeAudioBackend : public AudioBackend {
public:
    explicit FakeAudioBackend(std::shared_ptr<FakeAudio> machine);
    ~FakeAudioBackend() override;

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

private:
    // The checks both kinds of stream share; null with the reason in `result` on a refusal.
    std::shared_ptr<FakeAudio::Stream> makeStream(const CaptureParams& params, bool output, AudioResult& result);
    AudioResult open(const CaptureParams& params, CaptureCallback capture, OutputCallback fill);

    std::shared_ptr<FakeAudio> machine;
    std::shared_ptr<FakeAudio::Stream> stream;
};
