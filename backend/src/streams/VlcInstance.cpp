#include "streams/VlcInstance.h"

#include "platform/Libav.h"

#include <vlc/vlc.h>

#include <map>
#include <mutex>

namespace {

// Without an audio output of its own a player would probe the sound system when it is made
// (the receivers' audio callbacks replace the dummy output). Nothing of the instance shows,
// reads a user's configuration or looks for files beside a stream: a logger needs none of
// the modules those would load. Audio leaves libVLC at the source's rate and is never played
// faster or slower, so its chain needs neither a resampler (the receiver converts a rate that
// differs from its channel's itself) nor the time-stretch filter: what is left converts the
// decoder's samples to 16 bits, and mixes the channels when their count differs.
const char* const instanceOptions[] = {
    "--aout=dummy", "--quiet",  "--no-xlib",        "--ignore-config", "--no-stats",
    "--no-osd",     "--no-spu", "--no-sub-autodetect-file", "--no-lua",  "--no-media-library",
    "--audio-resampler=none", "--no-audio-time-stretch",
};

std::mutex instancesMutex;
std::map<std::vector<std::string>, std::weak_ptr<VlcInstance>> instances;

} // namespace

std::shared_ptr<VlcInstance> VlcInstance::shared(const std::vector<std::string>& extraOptions, std::string* error)
{
    std::lock_guard<std::mutex> lock(instancesMutex);
    if (std::shared_ptr<VlcInstance> up = instances[extraOptions].lock())
        return up;
    // libVLC's packetizers and decoders load libavcodec, with its hundred libraries, the first
    // time a stream needs them, on the input thread in the middle of playback (0.1 to 0.3 s on
    // an idle machine, more on a busy one, while no audio comes). Loaded before any player
    // starts, it costs the stream nothing.
    platform::preloadLibavcodec();
    std::vector<const char*> options(std::begin(instanceOptions), std::end(instanceOptions));
    for (const std::string& option : extraOptions)
        options.push_back(option.c_str());
    libvlc_instance_t* made = libvlc_new(static_cast<int>(options.size()), options.data());
    if (!made) {
        if (error) {
            const char* why = libvlc_errmsg();
            *error = why ? why : "libVLC did not start";
        }
        instances.erase(extraOptions);
        return nullptr;
    }
    std::shared_ptr<VlcInstance> fresh(new VlcInstance(made));
    instances[extraOptions] = fresh;
    return fresh;
}

VlcInstance::~VlcInstance()
{
    libvlc_release(instance);
}
