/*
 * Turns compressed audio packets into float PCM at the channel's rate and channel count, and
 * records where the source's time stamps jump. decode sends one packet to the codec, then takes
 * out the frames it gives; each usable frame is timed, mixed, converted and passed to the
 * callback. Gaps are placed by the running count of delivered frames, so timing and delivery must
 * keep their order. open comes before decode, and finish comes last because it drains the codec.
 */
#include "streams/LibavAudioDecoder.h"

#include "platform/Libav.h"

#include <cmath>

namespace {

// A jump of the time stamps below this is the codec's rounding, not a gap.
constexpr double kGapTolerance = 0.005;
// A jump ahead beyond this is no gap but a new time line (a new encoder, a wrapped clock).
constexpr double kLongestGap = 300.0;
// Bounds the list if nobody collects it; further jumps are dropped, but the expected time still
// follows the stream.
constexpr std::size_t kMaxGapsKept = 1024;

// The rate an MPEG audio frame header names; 0 when the bytes hold none. libavcodec's MPEG
// audio parser takes a new rate only after a few frames, so the first frames after a change
// would come labelled with the old one.
int mpegAudioRate(const std::uint8_t* data, int size)
{
    if (size < 4 || data[0] != 0xFF || (data[1] & 0xE0) != 0xE0)
        return 0;
    // Rows follow the two version bits, with the reserved version as zeros. Bytes FF FB 90 give
    // version 3 and index 0, so 44100; index 3 is reserved and gives 0.
    static const int rates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    const int version = (data[1] >> 3) & 3;
    const int index = (data[2] >> 2) & 3;
    return index < 3 ? rates[version][index] : 0;
}

bool isMpegAudio(AVCodecID id)
{
    return id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3;
}

} // namespace

LibavAudioDecoder::LibavAudioDecoder(const platform::Libav& library, SourceFormat& sourceFormat, PcmCallback out)
    : av(library)
    , format(sourceFormat)
    , callback(std::move(out))
{
}

LibavAudioDecoder::~LibavAudioDecoder()
{
    // Both calls accept a null pointer, so a decoder that was never opened, or only half opened,
    // can be destroyed too.
    av.av_frame_free(&frame);
    av.avcodec_free_context(&codec);
}

bool LibavAudioDecoder::open(const AVCodecParameters* parameters, int timeBaseNum, int timeBaseDen,
                             std::string* error)
{
    const AVCodec* decoder = av.avcodec_find_decoder(parameters->codec_id);
    if (!decoder) {
        if (error)
            *error = "no decoder for its audio";
        return false;
    }
    codec = av.avcodec_alloc_context3(decoder);
    frame = av.av_frame_alloc();
    // A failed allocation takes the same error path as a libav failure; whatever was allocated is
    // left to the destructor.
    int result = codec && frame ? av.avcodec_parameters_to_context(codec, parameters) : AVERROR(ENOMEM);
    if (result >= 0)
        result = av.avcodec_open2(codec, decoder, nullptr);
    if (result < 0) {
        if (error)
            *error = platform::libavErrorText(av, result);
        return false;
    }
    // With a time base of 1/90000, stamp 90000 is second 1. A zero denominator gives 0, which
    // turns gap detection off.
    timeBase = timeBaseDen > 0 ? static_cast<double>(timeBaseNum) / timeBaseDen : 0;
    return true;
}

unsigned LibavAudioDecoder::decode(const AVPacket* packet)
{
    if (!codec)
        return 0;
    const int sent = av.avcodec_send_packet(codec, packet);
    // Must be set before deliverFrames, which puts it on the frames; 0 leaves the codec's own rate
    // in place.
    packetRate = isMpegAudio(codec->codec_id) && packet ? mpegAudioRate(packet->data, packet->size) : 0;
    deliverFrames();
    return sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF ? 1u : 0u;
}

void LibavAudioDecoder::finish()
{
    if (codec) {
        // A null packet starts draining: the codec gives up its delayed frames and takes no more
        // packets afterwards.
        av.avcodec_send_packet(codec, nullptr);
        deliverFrames();
    }
    // Comes after the drain, since the codec's last frames pass through the converter too.
    format.flush(callback);
}

void LibavAudioDecoder::deliverFrames()
{
    const PcmCallback counted = [this](const float* pcm, std::uint32_t frames, std::uint32_t channels) {
        delivered += frames;
        callback(pcm, frames, channels);
    };
    while (av.avcodec_receive_frame(codec, frame) >= 0) {
        const int channels = frame->ch_layout.nb_channels;
        // Done before any use of the rate: 1152 samples last 24 ms at 48000 but about 26.1 ms at
        // 44100, which alters timing as well as conversion.
        if (packetRate > 0)
            frame->sample_rate = packetRate;
        if (frame->nb_samples <= 0 || channels <= 0 || frame->sample_rate <= 0) {
            av.av_frame_unref(frame);
            continue;
        }
        // Only the native order describes its channels by the mask alone; other orders count as 0,
        // so between them only a new channel count replaces the mixer.
        const std::uint64_t mask = frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
        if (!mixer || mixer->inputChannels() != static_cast<unsigned>(channels) || mixerMask != mask) {
            // A new layout: what the converter holds belongs to the old one.
            if (mixer)
                format.flush(counted);
            mixer = std::make_unique<ChannelMixer>(static_cast<unsigned>(channels), mask, format.channelCount());
            mixerMask = mask;
        }
        // Before this frame's samples are delivered, so that a gap's position is the count of
        // frames handed out ahead of it.
        noteTimestamp(frame);
        decoded += static_cast<double>(frame->nb_samples) / frame->sample_rate;
        // If note refuses the frame, its samples are skipped, though its duration is already
        // counted.
        if (format.note(static_cast<std::uint32_t>(frame->sample_rate), static_cast<std::uint32_t>(channels))) {
            platform::interleavedSamples(av, frame, channels, samples);
            format.deliver(mixer->mix(samples.data(), static_cast<std::size_t>(frame->nb_samples)),
                           static_cast<std::size_t>(frame->nb_samples), counted);
        }
        av.av_frame_unref(frame);
    }
}

void LibavAudioDecoder::noteTimestamp(const AVFrame* decodedFrame)
{
    const std::int64_t stamp = decodedFrame->best_effort_timestamp;
    const double duration = static_cast<double>(decodedFrame->nb_samples) / decodedFrame->sample_rate;
    // A frame without a stamp moves the expectation on by its length: 10.024 s plus 24 ms gives
    // 10.048 s, so the next stamped frame still compares correctly.
    if (stamp == AV_NOPTS_VALUE || timeBase <= 0) {
        if (expectedNext >= 0)
            expectedNext += duration;
        return;
    }
    const double at = static_cast<double>(stamp) * timeBase;
    if (expectedNext >= 0) {
        const double jump = at - expectedNext;
        if (std::fabs(jump) > kGapTolerance && gaps.size() < kMaxGapsKept) {
            StreamGap gap;
            gap.atFrame = delivered;
            // Expected 10.024 s and stamped 10.524 s is a jump of 0.5 s, or 24000 missing frames
            // at 48000 Hz. A jump backwards or of 300 s and more becomes a restart, with no length
            // set here.
            if (jump > 0 && jump < kLongestGap) {
                gap.missingFrames = static_cast<std::uint64_t>(std::llround(jump * format.channelRate()));
            } else {
                gap.kind = StreamGap::Kind::Restart;
            }
            gaps.push_back(gap);
        }
    }
    // Starts from the actual stamp rather than a sum of durations, so rounding does not add up and
    // one jump is noted once.
    expectedNext = at + duration;
}

std::vector<StreamGap> LibavAudioDecoder::takeGaps()
{
    std::vector<StreamGap> taken;
    // The swap empties the member, so each gap is handed out once.
    taken.swap(gaps);
    return taken;
}
