/*
 * Keeps the source's format beside the channel's and owns the converter between their rates. The
 * decoder calls begin once per start, note before the audio of a format, deliver for each block
 * and flush when that format ends. deliver relies on note having set up the converter: without one
 * it passes samples on as they are, so a caller must not deliver after note returned false.
 */
#include "streams/SourceFormat.h"

#include "core/Log.h"

SourceFormat::SourceFormat(Poco::Logger& log)
    : logger(log)
{
}

void SourceFormat::begin(std::uint32_t channelRate, std::uint32_t channelCount)
{
    rate = channelRate;
    channels = channelCount;
    sourceRate = 0;
    changeCount = 0;
    sourceChannels = 0;
    resampler.reset();
    std::lock_guard<std::mutex> lock(changeMutex);
    change.clear();
}

std::string SourceFormat::text(std::uint32_t sampleRate, std::uint32_t channelCount)
{
    return std::to_string(sampleRate) + " Hz / " + std::to_string(channelCount) + " ch";
}

bool SourceFormat::note(std::uint32_t sourceRateNow, std::uint32_t sourceChannelsNow)
{
    const bool same = sourceRateNow == sourceRate && sourceChannelsNow == sourceChannels;
    // An unchanged format still needs work when the rates differ and flush has dropped the
    // converter.
    if (same && (sourceRateNow == rate || resampler))
        return true;
    // A change of channel count alone keeps the converter, which works in the channel's count:
    // going from 44100 Hz / 2 ch to 44100 Hz / 1 ch makes no new one.
    if (!resampler || resampler->inputRate() != sourceRateNow) {
        resampler.reset();
        if (sourceRateNow != rate) {
            try {
                resampler = std::make_unique<PcmResampler>(sourceRateNow, rate, channels);
            } catch (const std::exception& e) {
                // Never audio at another rate's speed: none at all, which the watch reports.
                LOG_ERROR(logger, std::string("Cannot convert the stream's audio: ") + e.what());
                return false;
            }
        }
    }
    const std::uint32_t previousRate = sourceRate;
    const std::uint32_t previousChannels = sourceChannels;
    sourceRate = sourceRateNow;
    sourceChannels = sourceChannelsNow;
    if (same)
        return true; // only the converter was made anew, after a flush
    const std::string recorded = " -- recorded as the channel's " + text(rate, channels);
    // Zero marks the first note since begin, which is not a change and so leaves changeCount
    // alone.
    if (previousRate == 0) {
        if (sourceRateNow != rate || sourceChannelsNow != channels)
            LOG_INFO(logger, "Stream sends " + text(sourceRateNow, sourceChannelsNow) + recorded);
        return true;
    }
    const std::string changed = "Stream format changed from " + text(previousRate, previousChannels) + " to "
        + text(sourceRateNow, sourceChannelsNow);
    LOG_WARNING(logger, changed + recorded);
    std::lock_guard<std::mutex> lock(changeMutex);
    change = changed;
    ++changeCount;
    return true;
}

void SourceFormat::deliver(const float* samples, std::size_t frames, const PcmCallback& callback)
{
    if (frames == 0 || !callback)
        return;
    if (!resampler) {
        callback(samples, static_cast<std::uint32_t>(frames), channels);
        return;
    }
    const std::size_t converted = resampler->process(samples, frames);
    // The filter may hold back a whole block at first. Over time, 441 frames at 44100 Hz become
    // 480 at 48000 Hz.
    if (converted > 0)
        callback(resampler->output(), static_cast<std::uint32_t>(converted), channels);
}

void SourceFormat::flush(const PcmCallback& callback)
{
    if (!resampler)
        return;
    const std::size_t frames = resampler->flush();
    if (frames > 0 && callback)
        callback(resampler->output(), static_cast<std::uint32_t>(frames), channels);
    // After the end of input was signalled, libsoxr takes no more audio in this state.
    resampler.reset(); // the next note makes a new one
}

std::string SourceFormat::lastChange() const
{
    // Returns a copy made under the lock, since the decoding thread may replace the text
    // meanwhile.
    std::lock_guard<std::mutex> lock(changeMutex);
    return change;
}
