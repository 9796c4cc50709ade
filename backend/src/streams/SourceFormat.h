#pragma once
#include "streams/PcmCallback.h"
#include "streams/PcmResampler.h"

#include <Poco/Logger.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// A stream decoder's view of its source's format against the channel's: it converts the
// source's rate to the channel's while they differ (so a source at the channel's rate passes
// no resampler), logs the first format when it is not the channel's and every change on a
// connection ("Stream format changed from ... to ..."), which it keeps for the status. The
// channel count is mixed by the decoder before the audio comes here. Used by the decoding
// thread; lastChange from any thread.
class SourceFormat {
public:
    explicit SourceFormat(Poco::Logger& logger);

    // A new start: the channel's format, nothing of the source known yet.
    void begin(std::uint32_t channelRate, std::uint32_t channelCount);
    // The source's format at the start of its audio (and whenever it may have changed);
    // false when its rate cannot be converted (nothing is delivered then).
    bool note(std::uint32_t rate, std::uint32_t channelCount);
    // Frames in the channel's channel count at the source's rate, to the callback at the
    // channel's rate.
    void deliver(const float* samples, std::size_t frames, const PcmCallback& callback);
    // What the converter still holds, to the callback: the source's format ends.
    void flush(const PcmCallback& callback);

    std::uint32_t channelRate() const { return rate; }
    std::uint32_t channelCount() const { return channels; }
    std::string lastChange() const;
    // The changes since begin() (the decoding thread's).
    std::uint64_t changes() const { return changeCount; }
    static std::string text(std::uint32_t rate, std::uint32_t channels); // "<rate> Hz / <n> ch"

private:
    Poco::Logger& logger;
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    std::uint32_t sourceRate = 0; // 0 before the first note of a start
    std::uint32_t sourceChannels = 0;
    std::uint64_t changeCount = 0;
    std::unique_ptr<PcmResampler> resampler;
    mutable std::mutex changeMutex; // guards change alone
    std::string change;
};
