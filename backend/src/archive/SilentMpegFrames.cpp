/*
 * Makes silent frames at a constant bit rate by carrying the fraction of a byte that each frame
 * length leaves over into the next. Writing and counting both step through the same calculation,
 * so their totals agree for runs of equal length.
 */
#include "archive/SilentMpegFrames.h"

SilentMpegFrames::SilentMpegFrames(const MpegFrameHeader& source)
{
    for (int i = 0; i < 4; ++i)
        header_[i] = source.header[static_cast<std::size_t>(i)];
    header_[1] |= 0x01;
    // Cleared in the template so that append sets the padding bit on padded frames alone.
    header_[2] &= static_cast<std::uint8_t>(~0x02);
    rate_ = source.sampleRate > 0 ? static_cast<std::uint64_t>(source.sampleRate) : 48000;
    const std::uint64_t slots = static_cast<std::uint64_t>(source.bitrateKbps > 0 ? source.bitrateKbps : 0) * 144000;
    base_ = slots / rate_;
    remainder_ = slots % rate_;
}

std::uint32_t SilentMpegFrames::next(bool& padded)
{
    // At 128 kbit/s and 44100 Hz, base_ is 417 and remainder_ 42300: the first frame takes 417
    // bytes, the second reaches 84600, takes 418 and leaves 40500.
    accumulator_ += remainder_;
    padded = accumulator_ >= rate_;
    if (padded)
        accumulator_ -= rate_;
    return static_cast<std::uint32_t>(base_ + (padded ? 1 : 0));
}

void SilentMpegFrames::append(std::vector<std::uint8_t>& out)
{
    bool padded = false;
    const std::uint32_t length = next(padded);
    const std::size_t at = out.size();
    out.resize(at + length, 0);
    // A frame too short for its header (a bit rate of 0) is written as the zeros it counts.
    for (std::size_t i = 0; i < 4 && i < length; ++i)
        out[at + i] = header_[i];
    if (padded && length > 2)
        out[at + 2] |= 0x02;
}

std::uint64_t SilentMpegFrames::bytes(const MpegFrameHeader& source, std::uint64_t count)
{
    SilentMpegFrames run(source);
    std::uint64_t total = 0;
    bool padded = false;
    for (std::uint64_t i = 0; i < count; ++i)
        total += run.next(padded);
    return total;
}
