#include "archive/SegmentDecoder.h"

#include "platform/LibavQuiet.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

namespace {

std::string avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// One sample of any of the decoders' formats as a float of -1..1.
float sampleAt(const AVFrame* frame, int channel, int index, bool planar, int channels)
{
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const int plane = planar ? channel : 0;
    const int at = planar ? index : index * channels + channel;
    const std::uint8_t* data = frame->extended_data[plane];
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_FLT:
        return reinterpret_cast<const float*>(data)[at];
    case AV_SAMPLE_FMT_DBL:
        return static_cast<float>(reinterpret_cast<const double*>(data)[at]);
    case AV_SAMPLE_FMT_S16:
        return reinterpret_cast<const std::int16_t*>(data)[at] / 32768.0f;
    case AV_SAMPLE_FMT_S32:
        return static_cast<float>(reinterpret_cast<const std::int32_t*>(data)[at] / 2147483648.0);
    case AV_SAMPLE_FMT_U8:
        return (data[at] - 128) / 128.0f;
    default:
        return 0.0f;
    }
}

} // namespace

SegmentDecoder::SegmentDecoder(const std::string& path)
{
    platform::silenceLibav();
    int result = avformat_open_input(&input_, path.c_str(), nullptr, nullptr);
    if (result < 0) {
        error_ = "cannot open it: " + avError(result);
        return;
    }
    if ((result = avformat_find_stream_info(input_, nullptr)) < 0) {
        error_ = "cannot read its streams: " + avError(result);
        return;
    }
    const AVCodec* decoder = nullptr;
    stream_ = av_find_best_stream(input_, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream_ < 0 || !decoder) {
        error_ = "it holds no audio that can be decoded";
        return;
    }
    AVCodecContext* codec = avcodec_alloc_context3(decoder);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!codec || !packet_ || !frame_
        || (result = avcodec_parameters_to_context(codec, input_->streams[stream_]->codecpar)) < 0
        || (result = avcodec_open2(codec, decoder, nullptr)) < 0) {
        error_ = "cannot start its decoder: " + avError(result);
        avcodec_free_context(&codec);
        return;
    }
    if (codec->sample_rate <= 0 || codec->ch_layout.nb_channels <= 0) {
        error_ = "its audio has no sample rate or channel count";
        avcodec_free_context(&codec);
        return;
    }
    codec_ = codec;
    sampleRate_ = static_cast<std::uint32_t>(codec_->sample_rate);
    channels_ = static_cast<std::uint32_t>(codec_->ch_layout.nb_channels);
}

SegmentDecoder::~SegmentDecoder()
{
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&input_);
}

bool SegmentDecoder::receiveFrame(std::vector<float>& samples, std::size_t* frames)
{
    if (avcodec_receive_frame(codec_, frame_) < 0)
        return false;
    // A stream whose layout changes midway is not ours; its frames are taken as the first said.
    const int channels = static_cast<int>(channels_);
    const int have = frame_->ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame_->format)) != 0;
    samples.resize(static_cast<std::size_t>(frame_->nb_samples) * channels_);
    for (int i = 0; i < frame_->nb_samples; ++i)
        for (int c = 0; c < channels; ++c)
            samples[static_cast<std::size_t>(i) * channels_ + c] =
                c < have ? sampleAt(frame_, c, i, planar, have) : 0.0f;
    *frames = static_cast<std::size_t>(frame_->nb_samples);
    av_frame_unref(frame_);
    return true;
}

std::size_t SegmentDecoder::read(std::vector<float>& samples)
{
    if (!codec_)
        return 0;
    std::size_t frames = 0;
    for (;;) {
        if (receiveFrame(samples, &frames)) {
            if (frames > 0)
                return frames;
            continue;
        }
        if (draining_)
            return 0;
        const int result = av_read_frame(input_, packet_);
        if (result < 0) {
            draining_ = true;
            avcodec_send_packet(codec_, nullptr);
            continue;
        }
        if (packet_->stream_index == stream_)
            avcodec_send_packet(codec_, packet_); // a packet that does not decode is passed over
        av_packet_unref(packet_);
    }
}
