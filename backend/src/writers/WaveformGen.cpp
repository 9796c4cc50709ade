/*
 * Turns interleaved float frames into waveform points and packs them, behind a header, into a
 * complete side file. Feeding folds frames into a running minimum and maximum that carry over
 * between calls; each full point is turned into two bytes, appended to the caller's buffer, and
 * the running values start again. Once the last frames are fed, finishing adds what is left as a
 * shorter point. The build functions run this sequence over a whole source and fill in the header
 * last, because the point count is known only then.
 */
#include "writers/WaveformGen.h"

#include "core/LittleEndian.h"
#include "core/Log.h"
#include "core/TextUtil.h"
#include "core/WavFormat.h"
#include "platform/AtomicFile.h"
#include "writers/WavSamples.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>

namespace {

// The scale is 127 on both sides of zero, so -128 does not occur: 0.5 becomes lround(63.5) = 64
// and -0.5 becomes -64.
std::uint8_t pointByte(float v)
{
    if (v >= 1.0f)
        return 127;
    // The negated test also catches a NaN, which fails every comparison; lround has no defined
    // result for one.
    if (!(v > -1.0f))
        return static_cast<std::uint8_t>(static_cast<std::int8_t>(-127));
    long q = std::lround(v * 127.0f);
    q = q > 127 ? 127 : (q < -127 ? -127 : q);
    return static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
}

// The files buildFromWav reads: PCM of 8 to 32 bits or 32-bit float, 1 to 64 channels,
// 1 to 768000 Hz, and some audio declared after a "fmt " chunk.
bool acceptable(const WavChunks& c)
{
    // With at least one channel and at least 8 bits, a frame is at least one byte, so buildFromWav
    // can divide by the frame size.
    const WavFormat& w = c.format;
    const unsigned bits = w.bitsPerSample;
    return !c.rf64 && c.haveFmt && w.channels >= 1 && w.channels <= 64 && w.sampleRate >= 1 && w.sampleRate <= 768000 &&
           (w.formatTag == kWavFormatPcm || w.formatTag == kWavFormatFloat) &&
           (bits == 8 || bits == 16 || bits == 24 || bits == 32) && (w.formatTag != kWavFormatFloat || bits == 32) &&
           c.dataSizeField != 0;
}

// Two requests may build the same side file at once; they take turns at the temporary file.
std::mutex publishMutex;

void publish(const std::string& datPath, const std::vector<std::uint8_t>& content)
{
    // One mutex serves all targets, so builds of different files wait for each other here too,
    // though not while decoding.
    std::lock_guard<std::mutex> lock(publishMutex);
    std::string error;
    const std::string bytes(content.begin(), content.end());
    if (platform::writeFileAtomically(datPath, bytes, 0644, &error) == platform::AtomicWriteResult::Failed)
        LOG_WARNING(Poco::Logger::get("WaveformGen"),
                    "Could not publish waveform data to " + escapeForLog(datPath) + ": " + error);
}

} // namespace

WaveformGen::WaveformGen(std::uint32_t sampleRate, std::uint32_t channels)
    : sampleRate_(sampleRate < 1 ? 48000 : sampleRate)
    , channels_(channels == 0 ? 1 : channels)
{
}

namespace {

// Folds `frames` frames into the running minimum and maximum of their mix. The comparisons
// are the definition's: a NaN mix takes the minimum's place and the next value replaces it.
template <unsigned Channels>
void foldFrames(const float* samples, std::size_t frames, unsigned channels, float& lo, float& hi)
{
    // A nonzero template argument gives the inner loop a constant length for mono and stereo; 0
    // selects the count passed at run time.
    const unsigned n = Channels ? Channels : channels;
    const float divisor = static_cast<float>(n);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = samples + f * n;
        float sum = 0.0f;
        for (unsigned c = 0; c < n; ++c)
            sum += frame[c];
        const float mix = sum / divisor;
        // A NaN also discards the minimum found before it: mixes of -0.5, NaN and 0.2 leave lo at
        // 0.2. The maximum ignores a NaN, as its comparison is false.
        lo = lo < mix ? lo : mix;
        hi = mix > hi ? mix : hi;
    }
}

} // namespace

void WaveformGen::feed(const float* samples, std::size_t frames, std::vector<std::uint8_t>* points)
{
    while (frames > 0) {
        // A run stops at the point boundary. With 200 frames pending, a block of 300 gives a run
        // of 56, which completes the point, then one of 244, which stays pending.
        const std::size_t run = std::min<std::size_t>(frames, framesPerPoint - framesInPoint_);
        if (channels_ == 2)
            foldFrames<2>(samples, run, 2, pointMin_, pointMax_);
        else if (channels_ == 1)
            foldFrames<1>(samples, run, 1, pointMin_, pointMax_);
        else
            foldFrames<0>(samples, run, channels_, pointMin_, pointMax_);
        samples += run * channels_;
        frames -= run;
        framesInPoint_ += static_cast<std::uint32_t>(run);
        if (framesInPoint_ == framesPerPoint)
            completePoint(points);
    }
}

void WaveformGen::finish(std::vector<std::uint8_t>* points)
{
    if (framesInPoint_ > 0)
        completePoint(points);
}

// The count advances even when no buffer is given. The extremes restart at opposite ends of the
// range, so the first mix inside it replaces both.
void WaveformGen::completePoint(std::vector<std::uint8_t>* points)
{
    if (points) {
        points->push_back(pointByte(pointMin_));
        points->push_back(pointByte(pointMax_));
    }
    ++pointCount_;
    framesInPoint_ = 0;
    pointMin_ = 1.0f;
    pointMax_ = -1.0f;
}

std::array<std::uint8_t, WaveformGen::headerSize> WaveformGen::header(std::uint32_t sampleRate, std::uint32_t pointCount)
{
    std::array<std::uint8_t, headerSize> h {};
    le::put32(h.data(), 2);
    le::put32(h.data() + 4, 1);
    le::put32(h.data() + 8, sampleRate);
    le::put32(h.data() + 12, framesPerPoint);
    le::put32(h.data() + pointCountOffset, pointCount);
    le::put32(h.data() + 20, 1);
    return h;
}

bool WaveformGen::buildFromWav(const std::string& wavPath, const std::string& datPath, std::vector<std::uint8_t>* out)
{
    std::ifstream in(wavPath, std::ios::binary);
    WavChunks chunks;
    if (!in || !readWavChunks(in, chunks) || !acceptable(chunks))
        return false;
    const WavFormat& layout = chunks.format;

    const std::size_t frameSize = static_cast<std::size_t>(layout.channels) * layout.bitsPerSample / 8;
    constexpr std::size_t framesPerRead = 4096;
    std::vector<std::uint8_t> raw(framesPerRead * frameSize);
    // A header that claims more than the file holds gives the points of the frames present.
    std::uint64_t remaining = chunks.dataSizeField;
    // Whole frames are handed out and a trailing fragment is dropped: 10003 declared bytes of
    // 16-bit stereo give 2500 frames. A short read puts the stream in a failed state, so the
    // following call returns 0.
    const FrameSource next = [&](std::vector<float>& samples) -> std::size_t {
        if (remaining < frameSize || !in)
            return 0;
        const std::uint64_t want = std::min<std::uint64_t>(remaining / frameSize, framesPerRead);
        in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(want * frameSize));
        const std::size_t frames = static_cast<std::size_t>(in.gcount()) / frameSize;
        samples.resize(frames * layout.channels);
        wavsamples::decode(raw.data(), frames * layout.channels, layout.formatTag, layout.bitsPerSample, samples.data());
        remaining -= frames * frameSize;
        return frames;
    };
    buildFrom(layout.sampleRate, layout.channels, next, datPath, out);
    return true;
}

void WaveformGen::buildFrom(std::uint32_t sampleRate, std::uint32_t channels, const FrameSource& next,
                            const std::string& datPath, std::vector<std::uint8_t>* out)
{
    WaveformGen gen(sampleRate, channels);
    std::vector<float> samples;
    // These zero bytes keep the header's place while points are appended behind them.
    std::vector<std::uint8_t> content(headerSize);
    while (const std::size_t frames = next(samples))
        gen.feed(samples.data(), frames, &content);
    gen.finish(&content);
    const auto h = header(gen.sampleRate(), gen.pointCount());
    std::copy(h.begin(), h.end(), content.begin());

    // Publishing comes before the move below, which gives the content away.
    if (!datPath.empty())
        publish(datPath, content);
    if (out)
        *out = std::move(content);
}
