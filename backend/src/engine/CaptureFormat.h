#pragma once
#include "core/ChannelEntry.h"

#include <string>

// The capture and segment format a channel's settings ask for, normalised.
struct CaptureFormat {
    int channels = 2;        // 1 or 2
    int sampleRate = 48000;  // 32000, 44100 or 48000
    int bitDepth = 24;       // WAV sample format: 16, 24, or 32 (float)
    std::string format = "pcm24";
    int bitrateKbps = 256;

    bool operator==(const CaptureFormat&) const = default;

    // channels 1 stays 1, anything else is 2; an unsupported rate becomes 48000; 16 bits for
    // "pcm16", else 24; an empty format word is "pcm24"; a bit rate below 1 is 256.
    static CaptureFormat fromSettings(const ChannelEntry& entry);
};

// 32000, 44100 and 48000 stay; every other rate gives 48000 (the MPEG writers encode
// nothing else).
int normalizeSampleRate(int rate);
