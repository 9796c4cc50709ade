/*
 * Encodes clamped float audio to constant-bit-rate MP3 through the LAME function table and passes
 * the bytes to the base class, which owns the file. The base calls choose before a file exists,
 * then startEncoder, encode for each block, and flushEncoder ahead of releaseEncoder. The encoder
 * handle is the only state held here besides the reference to the table.
 */
#include "writers/Mp3Writer.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "writers/LameApi.h"

namespace {

constexpr std::initializer_list<std::uint32_t> sampleRates = { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000 };
// The MPEG-1 Layer III rates.
constexpr std::initializer_list<std::uint32_t> bitRates = { 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };

} // namespace

Mp3Writer::Mp3Writer()
    : Mp3Writer(LameApi::instance())
{
}

Mp3Writer::Mp3Writer(const LameApi& api)
    : EncodingWriter("Mp3Writer")
    , api_(api)
{
}

Mp3Writer::~Mp3Writer()
{
    // Called here while flushEncoder and releaseEncoder still resolve to this class; in the base
    // destructor they no longer would.
    close();
}

bool Mp3Writer::choose(Format& format)
{
    if (!api_.available)
        return failLogged("Cannot record " + segmentPath() + " as MP3: " + api_.error);
    const std::uint32_t requested = format.bitrateKbps;
    // A request of 384 becomes 320, the end of the table; 144 lies midway between 128 and 160 and
    // becomes 160, since a tie goes to the larger.
    format.bitrateKbps = nearestRate(bitRates, requested);
    if (!listed(sampleRates, format.sampleRate))
        return failLogged(std::to_string(format.sampleRate) +
                          " Hz is not an MPEG audio sample rate (8000/11025/12000/16000/22050/24000/32000/44100/48000); cannot encode " +
                          segmentPath());
    if (format.bitrateKbps != requested)
        LOG_WARNING(logger(), "Requested " + std::to_string(requested) +
                                  " kbps is not an MPEG-1 Layer III rate (the table ends at 320 -- 384 is Layer II, i.e. the .mp2 format); recording at " +
                                  std::to_string(format.bitrateKbps) + " kbps instead");
    return true;
}

bool Mp3Writer::startEncoder()
{
    const Format& f = format();
    // Stored before the settings are tried, so that a rejected setup is still freed by
    // releaseEncoder.
    encoder_ = api_.lame_init();
    if (!encoder_)
        return failLogged("lame_init() failed for " + segmentPath());
    const int rate = static_cast<int>(f.sampleRate);
    api_.lame_set_in_samplerate(encoder_, rate);
    api_.lame_set_out_samplerate(encoder_, rate);   // nothing is resampled
    api_.lame_set_num_channels(encoder_, f.channels);
    api_.lame_set_brate(encoder_, static_cast<int>(f.bitrateKbps));   // no VBR setting: a constant bit rate
    // Joint stereo lets LAME choose between left/right and mid/side coding frame by frame.
    api_.lame_set_mode(encoder_, f.channels == 1 ? MONO : JOINT_STEREO);
    // LAME's scale runs from 0 (best, slowest) to 9 (fastest).
    api_.lame_set_quality(encoder_, 2);
    // With the tag on, LAME would start the stream with a placeholder frame to be filled in after
    // the end, but the bytes here are only appended.
    api_.lame_set_bWriteVbrTag(encoder_, 0);
    if (api_.lame_init_params(encoder_) < 0)
        return failLogged("lame_init_params() rejected " + formatText(f) + " for " + segmentPath());
    return true;
}

bool Mp3Writer::encode(const float* samples, std::size_t frames)
{
    // LAME's worst case: 1.25 bytes per frame and 7200 bytes more, so one call is enough.
    unsigned char* out = outputBuffer(frames * 5 / 4 + 7200);
    // The whole buffer, which may exceed this block's need after a larger one; 4800 frames ask for
    // 6000 + 7200 = 13200 bytes.
    const int size = outputBufferSize();
    // The interleaved call expects stereo pairs, so mono goes through the two-buffer call with the
    // same samples for both sides.
    const int n = format().channels == 1
        ? api_.lame_encode_buffer_ieee_float(encoder_, samples, samples, static_cast<int>(frames), out, size)
        : api_.lame_encode_buffer_interleaved_ieee_float(encoder_, samples, static_cast<int>(frames), out, size);
    // Tested before the cast below, which would turn a negative code into a huge size; 0 only
    // means that LAME is still buffering.
    if (n < 0)
        return failLogged("LAME encode failed (code " + std::to_string(n) + ") for " + segmentPath());
    return emit(out, static_cast<std::size_t>(n));
}

void Mp3Writer::flushEncoder()
{
    unsigned char* out = outputBuffer(7200);
    const int n = api_.lame_encode_flush(encoder_, out, outputBufferSize());
    if (n > 0)
        emit(out, static_cast<std::size_t>(n));
}

void Mp3Writer::releaseEncoder()
{
    if (encoder_)
        api_.lame_close(encoder_);
    // lame_close gets the handle by value and cannot clear it, so it is reset here against a
    // second release.
    encoder_ = nullptr;
}
