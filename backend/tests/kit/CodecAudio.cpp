/*
 * Reads audio files back through outside decoders, and makes and measures test tones.
 * decodeIndependently() picks the reader by extension; the ffmpeg path first asks ffprobe for the
 * stream's facts and then takes raw floats from a pipe. A failed read leaves ok false and a text
 * in error. The tone functions work on the same interleaved layout, where channel c of frame f
 * lies at f * channels + c.
 */
#include "kit/CodecAudio.h"

#include "kit/OggChecks.h"
#include "kit/TempDir.h"
#include "kit/WavFile.h"
#include "kit/WavTools.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace codec {

namespace {

// Fills in what the raw float output cannot carry: codec, rate, channel count and bit rate. False
// leaves the probe's error in d.
bool readStreamInfo(const std::string& path, Decoded& d)
{
    const auto probe = wavtools::ffprobe(path);
    if (!probe.ok) {
        d.error = probe.error;
        return false;
    }
    d.codecName = probe.codecName;
    d.sampleRate = probe.sampleRate;
    d.channels = probe.channels;
    auto rate = wavtools::run("ffprobe -v error -select_streams a:0 -show_entries stream=bit_rate -of default=nw=1:nk=1 " +
                              wavtools::quote(path) + " 2>/dev/null");
    d.bitRate = std::atoll(rate.output.c_str());   // "N/A" when it states none: 0
    return true;
}

} // namespace

Decoded decodeWithFfmpeg(const std::string& path)
{
    Decoded d;
    if (!readStreamInfo(path, d))
        return d;
    kit::TempDir dir;
    // The error output goes to a file because standard output carries the samples, and text among
    // them would shift the floats.
    const std::string complaints = dir.file("ffmpeg.txt");
    auto r = wavtools::run("ffmpeg -nostdin -v error -i " + wavtools::quote(path) + " -map 0:a:0 -f f32le -c:a pcm_f32le - 2>" +
                           wavtools::quote(complaints));
    // Read before the exit code is checked, so complaints are kept for a decode that succeeds as
    // well.
    d.complaints = kit::readFile(complaints);
    if (r.exitCode != 0) {
        d.error = "ffmpeg could not decode " + path + ": " + d.complaints;
        return d;
    }
    // Whole floats are kept and an odd tail is dropped: 10 bytes give 2 samples.
    d.samples.resize(r.output.size() / sizeof(float));
    std::memcpy(d.samples.data(), r.output.data(), d.samples.size() * sizeof(float));
    d.ok = true;
    return d;
}

Decoded decodeIndependently(const std::string& path)
{
    // The match is case-sensitive, so "WAV" goes to ffmpeg. Without a dot, npos + 1 wraps to 0 and
    // the whole path is taken as the extension, which also ends at ffmpeg.
    const std::string ext = path.substr(path.find_last_of('.') + 1);
    Decoded d;
    if (ext == "wav") {
        const WavFile wav = WavFile::read(path);
        d.error = wav.error;
        d.codecName = "pcm";
        d.sampleRate = static_cast<int>(wav.sampleRate);
        d.channels = wav.channels;
        d.samples.assign(wav.samples.begin(), wav.samples.end());
    } else if (ext == "ogg") {
        oggchecks::Vorbis ogg = oggchecks::decodeWithVorbisfile(path);
        d.error = ogg.error;
        d.codecName = "vorbis";
        d.sampleRate = static_cast<int>(ogg.sampleRate);
        d.channels = ogg.channels;
        d.samples = std::move(ogg.samples);
    } else {
        return decodeWithFfmpeg(path);
    }
    d.ok = d.error.empty();
    return d;
}

std::vector<float> toneBlock(const std::vector<Tone>& tones, unsigned sampleRate, std::uint64_t start, std::size_t frames)
{
    const std::size_t channels = tones.size();
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        // Time comes from the absolute frame number, so consecutive blocks join without a phase
        // jump: start 480 at 48000 Hz begins at 0.01 s.
        const double t = static_cast<double>(start + f) / sampleRate;
        for (std::size_t c = 0; c < channels; ++c)
            out[f * channels + c] = static_cast<float>(tones[c].amplitude * std::sin(2 * M_PI * tones[c].frequency * t));
    }
    return out;
}

double toneFrequency(const std::vector<float>& samples, unsigned channels, unsigned channel, unsigned sampleRate,
                     std::size_t from, std::size_t to)
{
    double first = -1, last = -1;
    long crossings = 0;
    for (std::size_t f = from + 1; f < to; ++f) {
        const double a = samples[(f - 1) * channels + channel];
        const double b = samples[f * channels + channel];
        if (a < 0 && b >= 0) {
            // Places the crossing between the two frames by a straight line: a = -0.25 and b =
            // 0.75 put it a quarter of a frame after f - 1.
            const double at = static_cast<double>(f - 1) + a / (a - b);
            if (first < 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    // One period needs two crossings. Crossings at frames 10, 58 and 106 at 48000 Hz are two
    // periods in 96 frames, so 1000 Hz.
    if (crossings < 2)
        return 0;
    return static_cast<double>(crossings - 1) * sampleRate / (last - first);
}

double rmsDb(const std::vector<float>& samples, unsigned channels, unsigned channel, std::size_t from, std::size_t to)
{
    double sum = 0;
    for (std::size_t f = from; f < to; ++f) {
        const double v = samples[f * channels + channel];
        sum += v * v;
    }
    // The tiny addend keeps the logarithm finite: silence gives -300 dB. The range must hold at
    // least one frame, as its length is the divisor.
    return 10 * std::log10(sum / static_cast<double>(to - from) + 1e-30);
}

// A sine's RMS is its peak over the square root of 2, so amplitude 1 gives about -3.01 dB.
double sineRmsDb(double amplitude)
{
    return 20 * std::log10(amplitude / std::sqrt(2.0));
}

} // namespace codec
