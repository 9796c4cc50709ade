#pragma once
#include "kit/FakeAudio.h"

// One session with a FakeAudio machine (what one audio-library object is to the engine): it
// lists the devices present when deviceIds is called and holds at most one capture stream.
// Used by one thread at a time, like the real thing.
class FakeAudioBackend : public AudioBackend {
public:
    explicit FakeAudioBackend(std::shared_ptr<FakeAudio> machine);
    ~FakeAudioBackend() override;

    AudioResult deviceIds(std::vector<std::uint32_t>& ids) override;
    std::uint32_t defaultInputDevice() override;
    AudioResult deviceInfo(std::uint32_t id, AudioDeviceInfo& info) override;
    AudioResult openCapture(const CaptureParams& params, CaptureCallback callback) override;
    AudioResult startStream() override;
    AudioResult stopStream() override;
    void closeStream() override;
    bool isStreamOpen() const override;
    bool isStreamRunning() const override;

private:
    std::shared_ptr<FakeAudio> machine;
    std::shared_ptr<FakeAudio::Stream> stream;
};
