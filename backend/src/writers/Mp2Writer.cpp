/*
 * Encodes clamped float audio to MPEG Layer II through the TwoLAME function table and passes the
 * bytes to the base class, which owns the file. The base drives the steps: choose settles the bit
 * rate before a file exists, startEncoder creates the handle, encode runs per block, and
 * flushEncoder must come before releaseEncoder. The handle and the two channel buffers are the
 * state kept between calls.
 */
#include "writers/Mp2Writer.h"

#include "core/Log.h"
#include "writers/TwoLameApi.h"

namespace {

constexpr std::initializer_list<std::uint32_t> sampleRates = { 16000, 22050, 24000, 32000, 44100, 48000 };

// The Layer II bit rates TwoLAME accepts: MPEG-1 (32, 44.1 and 48 kHz) allows 32, 48, 56
// and 80 only in mono and 224 and above only in stereo; MPEG-2 (16, 22.05 and 24 kHz) has
// one table for both modes.
constexpr std::initializer_list<std::uint32_t> mpeg1Mono = { 32, 48, 56, 64, 80, 96, 112, 128, 160, 192 };
// Ascending, as nearestRate requires; the same holds for the other rate tables.
constexpr std::initializer_list<std::uint32_t> mpeg1Stereo = { 64, 96, 112, 128, 160, 192, 224, 256, 320, 384 };
constexpr std::initializer_list<std::uint32_t> mpeg2 = { 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 };

// Splits the six listed sample rates only: choose calls it after the list check, so 32000 and up
// means 32000, 44100 or 48000.
bool isMpeg1(std::uint32_t sampleRate)
{
    return sampleRate >= 32000;
}

} // namespace

Mp2Writer::Mp2Writer()
    : Mp2Writer(TwoLameApi::instance())
{
}

Mp2Writer::Mp2Writer(const TwoLameApi& api)
    : EncodingWriter("Mp2Writer")
    , api_(api)
{
}

Mp2Writer::~Mp2Writer()
{
    // Has to happen here: once the base destructor runs, virtual calls no longer reach this
    // class's flushEncoder and releaseEncoder.
    close();
}

bool Mp2Writer::choose(Format& format)
{
    if (!api_.available)
        return failLogged("Cannot record " + segmentPath() + " as MP2: " + api_.error);
    if (!listed(sampleRates, format.sampleRate))
        return failLogged(std::to_string(format.sampleRate) +
                          " Hz is not an MPEG-1/2 Layer II sample rate (16000/22050/24000/32000/44100/48000); cannot encode " +
                          segmentPath());
    const std::uint32_t requested = format.bitrateKbps;
    const bool mpeg1 = isMpeg1(format.sampleRate);
    // The default 256 stays 256 for 48 kHz stereo, but becomes 192 for 48 kHz mono and 160 at 24
    // kHz, the ends of those tables.
    format.bitrateKbps = nearestRate(!mpeg1 ? mpeg2 : format.channels == 1 ? mpeg1Mono : mpeg1Stereo, requested);
    if (format.bitrateKbps != requested)
        LOG_WARNING(logger(), "Requested " + std::to_string(requested) + " kbps is not an MPEG-" + (mpeg1 ? "1" : "2") +
                                  " Layer II rate for " + std::to_string(format.channels) + " channel(s); recording at " +
                                  std::to_string(format.bitrateKbps) + " kbps instead");
    return true;
}

bool Mp2Writer::startEncoder()
{
    const Format& f = format();
    // Kept in the member at once, so that releaseEncoder can free it when a later step fails.
    encoder_ = api_.twolame_init();
    if (!encoder_)
        return failLogged("twolame_init() failed for " + segmentPath());
    const int rate = static_cast<int>(f.sampleRate);
    api_.twolame_set_num_channels(encoder_, f.channels);
    api_.twolame_set_in_samplerate(encoder_, rate);
    // Equal input and output rates keep TwoLAME from resampling.
    api_.twolame_set_out_samplerate(encoder_, rate);
    api_.twolame_set_bitrate(encoder_, static_cast<int>(f.bitrateKbps));
    api_.twolame_set_mode(encoder_, f.channels == 1 ? TWOLAME_MONO : TWOLAME_STEREO);
    // Checks and applies the settings above, so it follows all of them and precedes the first
    // encode.
    if (api_.twolame_init_params(encoder_) < 0)
        return failLogged("twolame_init_params() rejected " + formatText(f) + " for " + segmentPath());
    return true;
}

bool Mp2Writer::encode(const float* samples, std::size_t frames)
{
    // The largest Layer II frame is 1728 bytes per 1152 frames; the rest is slack.
    unsigned char* out = outputBuffer(frames / 1152 * 1728 + 19840);
    const float* left = samples;
    const float* right = samples;   // mono: the same buffer for both inputs
    // TwoLAME takes one buffer per channel here, so interleaved L0 R0 L1 R1 is split into L0 L1
    // and R0 R1.
    if (format().channels == 2) {
        // Testing one size is enough, because both buffers are always resized together.
        if (leftBuffer_.size() < frames) {
            leftBuffer_.resize(frames);
            rightBuffer_.resize(frames);
        }
        for (std::size_t i = 0; i < frames; ++i) {
            leftBuffer_[i] = samples[2 * i];
            rightBuffer_[i] = samples[2 * i + 1];
        }
        left = leftBuffer_.data();
        right = rightBuffer_.data();
    }
    // TwoLAME encodes in units of 1152 frames and keeps the remainder: a first block of 4800 gives
    // four units and leaves 192 for the next call. A short block can therefore return 0 bytes
    // without being an error.
    const int n = api_.twolame_encode_buffer_float32(encoder_, left, right, static_cast<int>(frames), out,
                                                     outputBufferSize());
    if (n < 0)
        return failLogged("TwoLAME encode failed (code " + std::to_string(n) + ") for " + segmentPath());
    return emit(out, static_cast<std::size_t>(n));
}

void Mp2Writer::flushEncoder()
{
    unsigned char* out = outputBuffer(16384);
    // Brings out the frames still waiting for a full unit of 1152.
    const int n = api_.twolame_encode_flush(encoder_, out, outputBufferSize());
    if (n > 0)
        emit(out, static_cast<std::size_t>(n));
}

void Mp2Writer::releaseEncoder()
{
    if (encoder_)
        api_.twolame_close(&encoder_);   // frees the options and clears the handle
    // The null handle makes a repeated release do nothing.
    encoder_ = nullptr;
}
