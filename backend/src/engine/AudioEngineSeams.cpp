#include "engine/AudioEngineSeams.h"

#include "engine/StreamChannelSource.h"

namespace {

// A sound system with no device at all: every sound-card open fails with "No audio devices
// found", and the device lists are empty.
class NoDeviceBackend : public AudioBackend {
public:
    AudioResult deviceIds(std::vector<std::uint32_t>& ids) override
    {
        ids.clear();
        return {};
    }
    std::uint32_t defaultInputDevice() override { return 0; }
    AudioResult deviceInfo(std::uint32_t, AudioDeviceInfo&) override
    {
        return AudioResult::failure(AudioResult::InvalidDevice, "no such device");
    }
    AudioResult openCapture(const CaptureParams&, CaptureCallback) override
    {
        return AudioResult::failure(AudioResult::NoDevicesFound, std::string());
    }
    AudioResult startStream() override { return AudioResult::failure(AudioResult::InvalidUse, "no stream is open"); }
    AudioResult stopStream() override { return {}; }
    void closeStream() override {}
    bool isStreamOpen() const override { return false; }
    bool isStreamRunning() const override { return false; }
};

} // namespace

AudioEngineSeams AudioEngineSeams::withDefaults() const
{
    AudioEngineSeams seams = *this;
    if (!seams.audioBackend)
        seams.audioBackend = [] { return std::make_unique<NoDeviceBackend>(); };
    if (!seams.segmentWriters)
        seams.segmentWriters = createSegmentWriter;
    if (!seams.streamSources)
        seams.streamSources = makeStreamChannelFactory();
    if (!seams.clock)
        seams.clock = Clock::system();
    return seams;
}
