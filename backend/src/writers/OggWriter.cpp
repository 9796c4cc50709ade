#include "writers/OggWriter.h"

#include "core/Log.h"

#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

namespace {

constexpr std::uint32_t lowestKbps = 45;
constexpr std::uint32_t highestKbps = 500;

// One generator for every Ogg writer of the process, seeded at the first draw; the writer
// threads of several channels open their segments at the same rollover.
int nextSerial()
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    static std::mt19937 generator(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count()));
    return std::uniform_int_distribution<int>(1, 2147483646)(generator);
}

// Whether libvorbis sets up an average-bit-rate encoder for the format (0), or its code.
int tryBitrate(std::uint16_t channels, std::uint32_t sampleRate, std::uint32_t kbps)
{
    vorbis_info info;
    vorbis_info_init(&info);
    const int code = vorbis_encode_setup_managed(&info, channels, static_cast<long>(sampleRate), -1,
                                                 static_cast<long>(kbps) * 1000, -1);
    vorbis_info_clear(&info);
    return code;
}

// The bit rate nearest to `kbps`, in whole kbit/s, that libvorbis encodes for the format;
// 0 when there is none. Its range depends on the channel count and the sample rate (mono
// at 48 kHz ends at 240, stereo at 32 kHz at 380).
std::uint32_t acceptedBitrate(std::uint16_t channels, std::uint32_t sampleRate, std::uint32_t kbps)
{
    if (tryBitrate(channels, sampleRate, kbps) == 0)
        return kbps;
    for (std::uint32_t step = 1; step <= 1000; ++step) {
        if (step < kbps && tryBitrate(channels, sampleRate, kbps - step) == 0)
            return kbps - step;
        if (tryBitrate(channels, sampleRate, kbps + step) == 0)
            return kbps + step;
    }
    return 0;
}

} // namespace

OggWriter::OggWriter()
    : EncodingWriter("OggWriter")
{
}

OggWriter::~OggWriter()
{
    close();
}

bool OggWriter::choose(Format& format)
{
    const std::uint32_t requested = format.bitrateKbps;
    const std::uint32_t held = std::clamp(requested, lowestKbps, highestKbps);
    const std::uint32_t accepted = acceptedBitrate(format.channels, format.sampleRate, held);
    if (accepted == 0)
        return rejected(Format { format.channels, format.sampleRate, held },
                        tryBitrate(format.channels, format.sampleRate, held));
    if (accepted != held)
        LOG_WARNING(logger(), "Requested " + std::to_string(requested) + " kbps is outside what the Vorbis encoder takes for " +
                                  std::to_string(format.channels) + " channel(s) at " + std::to_string(format.sampleRate) +
                                  " Hz; recording at " + std::to_string(accepted) + " kbps instead");
    format.bitrateKbps = accepted;
    return true;
}

bool OggWriter::rejected(const Format& format, int code)
{
    return failLogged("vorbis_encode_init rejected " + formatText(format) + " for " + segmentPath() + " (code " +
                      std::to_string(code) + ")");
}

bool OggWriter::startEncoder()
{
    const Format& f = format();
    const std::string& path = segmentPath();
    vorbis_info_init(&info_);
    infoReady_ = true;
    const int code = vorbis_encode_init(&info_, f.channels, static_cast<long>(f.sampleRate), -1,
                                        static_cast<long>(f.bitrateKbps) * 1000, -1);
    if (code != 0)
        return rejected(f, code);
    vorbis_comment_init(&comment_);
    commentReady_ = true;
    vorbis_comment_add_tag(&comment_, "ENCODER", "Vexmora Logger");
    if (vorbis_analysis_init(&dsp_, &info_) != 0)
        return failLogged("vorbis_analysis_init failed for " + path);
    dspReady_ = true;
    if (vorbis_block_init(&dsp_, &block_) != 0)
        return failLogged("vorbis_block_init failed for " + path);
    blockReady_ = true;
    if (ogg_stream_init(&stream_, nextSerial()) != 0)
        return failLogged("ogg_stream_init failed for " + path);
    streamReady_ = true;
    return true;
}

bool OggWriter::writeStreamHead()
{
    ogg_packet identification, comment, codebooks;
    if (vorbis_analysis_headerout(&dsp_, &comment_, &identification, &comment, &codebooks) != 0)
        return failLogged("vorbis_analysis_headerout failed for " + segmentPath());
    ogg_stream_packetin(&stream_, &identification);
    ogg_stream_packetin(&stream_, &comment);
    ogg_stream_packetin(&stream_, &codebooks);
    // The headers end on their own pages, so the audio starts on a fresh one.
    ogg_page page;
    while (ogg_stream_flush(&stream_, &page) != 0)
        if (!writePage(page))
            return false;
    return true;
}

bool OggWriter::writePage(const ogg_page& page)
{
    // Both parts always go to emit: a body must follow its header, also when held back. The
    // page's granule position is the audio its packets complete, once the page is in.
    const bool header = emit(page.header, static_cast<std::size_t>(page.header_len));
    const bool body = emit(page.body, static_cast<std::size_t>(page.body_len), ogg_page_granulepos(&page));
    return header && body;
}

bool OggWriter::encode(const float* samples, std::size_t frames)
{
    float** buffer = vorbis_analysis_buffer(&dsp_, static_cast<int>(frames));
    if (!buffer)
        return failLogged("vorbis_analysis_buffer returned nothing for " + segmentPath());
    if (format().channels == 1) {
        std::memcpy(buffer[0], samples, frames * sizeof(float));
    } else {
        for (std::size_t i = 0; i < frames; ++i) {
            buffer[0][i] = samples[2 * i];
            buffer[1][i] = samples[2 * i + 1];
        }
    }
    vorbis_analysis_wrote(&dsp_, static_cast<int>(frames));
    return drain(false);
}

bool OggWriter::drain(bool force)
{
    ogg_packet packet;
    ogg_page page;
    while (vorbis_analysis_blockout(&dsp_, &block_) == 1) {
        vorbis_analysis(&block_, nullptr);
        vorbis_bitrate_addblock(&block_);
        while (vorbis_bitrate_flushpacket(&dsp_, &packet) == 1) {
            ogg_stream_packetin(&stream_, &packet);
            while (ogg_stream_pageout(&stream_, &page) != 0) {
                if (!writePage(page))
                    return false;
                if (ogg_page_eos(&page))
                    return true;
            }
        }
    }
    while (force && ogg_stream_flush(&stream_, &page) != 0) {
        if (!writePage(page))
            return false;
        if (ogg_page_eos(&page))
            break;
    }
    return true;
}

void OggWriter::flushEncoder()
{
    if (!dspReady_)
        return;
    vorbis_analysis_wrote(&dsp_, 0);   // the end of the stream
    drain(true);
}

void OggWriter::releaseEncoder()
{
    if (streamReady_)
        ogg_stream_clear(&stream_);
    if (blockReady_)
        vorbis_block_clear(&block_);
    if (dspReady_)
        vorbis_dsp_clear(&dsp_);
    if (commentReady_)
        vorbis_comment_clear(&comment_);
    if (infoReady_)
        vorbis_info_clear(&info_);
    streamReady_ = blockReady_ = dspReady_ = commentReady_ = infoReady_ = false;
}
