#include "writers/WavWriter.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "core/WavFormat.h"
#include "writers/WavSamples.h"

#include <algorithm>

namespace {

constexpr std::size_t headerSize = kWavHeaderBytes;
// The RIFF size (data + 36) must fit its 32 bits; a segment has no RF64 form.
constexpr std::uint64_t maxDataBytes = kWavMaxDataBytes;

template <typename T>
T* atLeast(std::vector<T>& buffer, std::size_t size)
{
    if (buffer.size() < size)
        buffer.resize(size);
    return buffer.data();
}

} // namespace

WavWriter::WavWriter()
    : logger_(Poco::Logger::get("WavWriter"))
    , out_(logger_)
{
}

WavWriter::~WavWriter()
{
    close();
}

bool WavWriter::open(const std::string& path, std::uint16_t channels, std::uint32_t sampleRate,
                     std::uint16_t bitsPerSample, std::uint32_t)
{
    close();
    out_.begin(path, sampleRate, channels);
    channels_ = channels;
    sampleRate_ = sampleRate;
    bitsPerSample_ = (bitsPerSample == 16 || bitsPerSample == 24) ? bitsPerSample : 32;
    samplesWritten_ = 0;
    finalized_ = false;
    sizeLimitReached_ = false;

    if (path.empty())
        return out_.fail("No segment path given");
    if (channels < 1 || channels > 2)
        return out_.fail("Cannot record " + path + ": " + std::to_string(channels) +
                         " channels asked, a WAV segment holds 1 or 2");
    if (sampleRate < 1 || sampleRate > 768000)
        return out_.fail("Cannot record " + path + ": a sample rate of " + std::to_string(sampleRate) +
                         " Hz is outside 1 to 768000");

    // A folder that cannot be made is logged; creating the file then tells whether the
    // folder is usable after all.
    out_.makeFolder();
    if (!out_.createSegment())
        return false;
    out_.createSideFile();
    const std::string header = buildWavHeader(
        wavFormat(bitsPerSample_ == 32 ? kWavFormatFloat : kWavFormatPcm, channels_, sampleRate_, bitsPerSample_), 0, 0);
    if (!out_.writeHead(header.data(), header.size())) {
        out_.discard();
        return false;
    }
    return true;
}

bool WavWriter::write(const float* samples, std::size_t sampleCount)
{
    if (!out_.isOpen())
        return out_.fail("The segment is not open");
    if (out_.failed())
        return false;   // the failed write's reason stays until reopen
    if (!samples || sampleCount == 0)
        return out_.fail("An empty block was given");
    // Only whole frames: a stray sample would swap the channels of every later frame.
    const std::size_t frames = sampleCount / channels_;
    if (frames == 0)
        return true;
    const std::size_t count = frames * channels_;
    const std::size_t size = frames * frameBytes();
    if (!withinSizeLimit(size))
        return false;
    if (finalized_)
        return out_.fail("The segment " + out_.path() + " is already finalized");

    float* stored = atLeast(storedBuffer_, count);
    const std::uint8_t* bytes;
    if (bitsPerSample_ == 32) {
        wavsamples::clampInto(samples, count, stored);
        bytes = reinterpret_cast<const std::uint8_t*>(stored);
    } else {
        std::uint8_t* converted = atLeast(conversionBuffer_, size);
        wavsamples::encodePcm(samples, count, bitsPerSample_, converted, stored);
        bytes = converted;
    }

    const std::size_t reached = out_.append(bytes, size, frameBytes());
    const std::size_t framesIn = reached / frameBytes();
    samplesWritten_ += framesIn * channels_;
    if (out_.accepted(stored, framesIn)) {
        patchHeader();
        out_.flush();
    }
    if (reached != size)
        return false;
    out_.clearError();
    return true;
}

bool WavWriter::withinSizeLimit(std::uint64_t moreBytes)
{
    if (!sizeLimitReached_ && dataBytes() + moreBytes <= maxDataBytes)
        return true;
    if (!sizeLimitReached_) {
        LOG_ERROR(logger_, "Channel segment '" + escapeForLog(out_.path()) +
                               "' has reached the 4 GiB limit of the WAV format -- INCOMING AUDIO IS BEING DISCARDED");
        sizeLimitReached_ = true;
        finalize();   // it will not grow any more: complete it now
    }
    return out_.fail("The segment " + out_.path() + " has reached the 4 GiB limit of the WAV format");
}

bool WavWriter::patchHeader()
{
    if (!out_.isOpen())
        return false;
    const WavSizeFields sizes = wavSizeFields(dataBytes());
    return out_.segment().writeAt(kWavRiffSizeOffset, sizes.riff, 4)
        && out_.segment().writeAt(kWavDataSizeOffset, sizes.data, 4);
}

bool WavWriter::finalize()
{
    if (!out_.isOpen() || finalized_)
        return true;
    const bool ok = patchHeader();
    out_.finish();
    finalized_ = true;
    return ok;
}

bool WavWriter::reopen()
{
    if (out_.path().empty())
        return out_.fail("No segment to reopen");
    if (!out_.reopenSegment())
        return false;
    SegmentFile& file = out_.segment();
    const std::uint64_t length = file.length();
    if (length < headerSize) {
        out_.closeSegment();
        return out_.fail("Cannot reopen " + out_.path() + ": it is shorter than a WAV header");
    }
    // Continue after the last whole frame; a torn frame at the end is cut off.
    const std::uint64_t frames = (length - headerSize) / frameBytes();
    samplesWritten_ = frames * channels_;
    const std::uint64_t end = headerSize + dataBytes();
    std::string error;
    if (end != length && !file.truncate(end, &error)) {
        out_.closeSegment();
        return out_.fail("Cannot reopen " + out_.path() + ": " + error);
    }
    resyncWaveform();
    finalized_ = false;
    // A file that cannot take another second would only fail again: complete it, give it up.
    if (!withinSizeLimit(static_cast<std::uint64_t>(sampleRate_) * frameBytes())) {
        finalize();
        out_.closeSegment();
        return false;
    }
    const bool ok = patchHeader();
    out_.flush();
    return ok || out_.fail("Cannot update the header of " + out_.path());
}

// The side file must describe exactly the audio the file holds: it is cut back to the
// points of whole blocks of 256 frames present in both, and the frames after them are read
// back from the segment and drawn again.
void WavWriter::resyncWaveform()
{
    if (!out_.reopenSideFile())
        return;
    WaveformSideFile& side = out_.sideFile();
    const std::uint64_t frames = samplesWritten_ / channels_;
    const auto points = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(side.pointsInFile(), frames / WaveformGen::framesPerPoint));
    side.restartAt(points);

    constexpr std::size_t framesPerRead = 4096;
    const std::uint16_t tag = bitsPerSample_ == 32 ? kWavFormatFloat : kWavFormatPcm;
    std::uint8_t* raw = atLeast(conversionBuffer_, framesPerRead * frameBytes());
    float* decoded = atLeast(storedBuffer_, framesPerRead * channels_);
    std::uint64_t frame = static_cast<std::uint64_t>(points) * WaveformGen::framesPerPoint;
    while (frame < frames) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(frames - frame, framesPerRead));
        const std::size_t got = out_.segment().readAt(headerSize + frame * frameBytes(), raw, want * frameBytes()) / frameBytes();
        if (got == 0)
            break;
        wavsamples::decode(raw, got * channels_, tag, bitsPerSample_, decoded);
        side.feed(decoded, got);
        frame += got;
    }
}

void WavWriter::close()
{
    if (out_.isOpen() && !finalized_)
        finalize();
    out_.close();
}
