#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Compressed segments (MP3, MP2, Ogg Vorbis) as an outside decoder sees them, and the
// measures a test takes of a decoded tone.
namespace codec {

struct Decoded {
    bool ok = false;
    std::string error;
    std::string codecName;       // as ffprobe names it: mp3, mp2, vorbis
    int sampleRate = 0;
    int channels = 0;
    std::int64_t bitRate = 0;    // bit/s, as ffprobe states it (0 when it states none)
    std::vector<float> samples;  // interleaved
    std::string complaints;      // what ffmpeg said about the stream while decoding

    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

// Decodes the first audio stream with ffmpeg to 32-bit floats at its own rate and channel
// count.
Decoded decodeWithFfmpeg(const std::string& path);
// Decodes a file of the logger's formats by its extension with a reader of its own: the kit's
// WAV parser (.wav), libvorbisfile (.ogg, a chain of streams too), ffmpeg for the rest.
Decoded decodeIndependently(const std::string& path);

// A tone per channel: frequency (Hz) and peak amplitude.
struct Tone {
    double frequency;
    double amplitude;
};
// Interleaved frames [start, start + frames) of one sine per channel.
std::vector<float> toneBlock(const std::vector<Tone>& tones, unsigned sampleRate, std::uint64_t start, std::size_t frames);

// The frequency of a tone on one channel of interleaved samples, over frames [from, to),
// from its rising zero crossings.
double toneFrequency(const std::vector<float>& samples, unsigned channels, unsigned channel, unsigned sampleRate,
                     std::size_t from, std::size_t to);
// The RMS level in dB full scale of one channel over frames [from, to).
double rmsDb(const std::vector<float>& samples, unsigned channels, unsigned channel, std::size_t from, std::size_t to);
// The RMS level of a sine of the amplitude, in dB full scale.
double sineRmsDb(double amplitude);

} // namespace codec
