// The sound system's device lists.
#include "engine/AudioEngine.h"

#include "engine/SoundCardSource.h"

std::vector<AudioDeviceInfo> AudioEngine::listInputDevices()
{
    // The flag picks the direction: true asks for inputs, false for outputs, both through the same
    // back-end factory.
    return SoundCardSource::listDevices(seams.audioBackend, true);
}

std::vector<AudioDeviceInfo> AudioEngine::listOutputDevices()
{
    return SoundCardSource::listDevices(seams.audioBackend, false);
}
