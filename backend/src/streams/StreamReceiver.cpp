/*
 * Picks an audio track by keywords in its name; list order outranks keyword order, so "Deutsch"
 * listed before "Stereo" wins.
 */
#include "streams/StreamReceiver.h"

#include "core/TextUtil.h"

int preferredAudioTrack(const std::vector<AudioTrack>& tracks)
{
    static const char* const keywords[] = {"stereo", "2.0", "mp2", "german", "deutsch"};
    for (const auto& track : tracks) {
        if (track.id <= 0)
            continue;
        const std::string lower = lowerAscii(track.name);
        for (const char* keyword : keywords) {
            if (lower.find(keyword) != std::string::npos)
                return track.id;
        }
    }
    return -1;
}
