/*
 * Turns a channel's settings into capture values, replacing unsupported numbers with defaults
 * instead of failing, so 22050 and 48000 Hz give equal formats.
 */
#include "engine/CaptureFormat.h"

CaptureFormat CaptureFormat::fromSettings(const ChannelEntry& entry)
{
    CaptureFormat f;
    f.channels = entry.channels == 1 ? 1 : 2;
    f.sampleRate = normalizeSampleRate(entry.sampleRate);
    f.bitDepth = entry.format == "pcm16" ? 16 : 24;
    // An unknown word passes through unchanged, with 24 bits from the line above.
    f.format = entry.format.empty() ? std::string("pcm24") : entry.format;
    f.bitrateKbps = entry.bitrate > 0 ? entry.bitrate : 256;
    return f;
}

int normalizeSampleRate(int rate)
{
    return (rate == 32000 || rate == 44100 || rate == 48000) ? rate : 48000;
}
