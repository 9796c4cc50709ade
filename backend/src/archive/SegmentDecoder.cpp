#include "archive/SegmentDecoder.h"

#include "platform/Libav.h"

namespace {

std::string avError(const platform::Libav& av, int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av.av_strerror(code, text, sizeof text);
    return text;
}

// One sample as a float of -1..1; `format` is the packed form of the frame's format.
float sampleAt(AVSampleFormat format, const AVFrame* frame, int channel, int index, bool planar, int channels)
{
    const int plane = planar ? channel : 0;
    const int at = planar ? index : index * channels + channel;
    const std::uint8_t* data = frame->extended_data[plane];
    switch (format) {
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
    av_ = platform::libav(&error_);
    if (!av_) {
        error_ = "cannot decode it: " + error_;
        return;
    }
    int result = av_->avformat_open_input(&input_, path.c_str(), nullptr, nullptr);
    if (result < 0) {
        error_ = "cannot open it: " + avError(*av_, result);
        return;
    }
    if ((result = av_->avformat_find_stream_info(input_, nullptr)) < 0) {
        error_ = "cannot read its streams: " + avError(*av_, result);
        return;
    }
    const AVCodec* decoder = nullptr;
    stream_ = av_->av_find_best_stream(input_, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream_ < 0 || !decoder) {
        error_ = "it holds no audio that can be decoded";
        return;
    }
    AVCodecContext* codec = av_->avcodec_alloc_context3(decoder);
    packet_ = av_->av_packet_alloc();
    frame_ = av_->av_frame_alloc();
    if (!codec || !packet_ || !frame_
        || (result = av_->avcodec_parameters_to_context(codec, input_->streams[stream_]->codecpar)) < 0
        || (result = av_->avcodec_open2(codec, decoder, nullptr)) < 0) {
        error_ = "cannot start its decoder: " + avError(*av_, result);
        av_->avcodec_free_context(&codec);
        return;
    }
    if (codec->sample_rate <= 0 || codec->ch_layout.nb_channels <= 0) {
        error_ = "its audio has no sample rate or channel count";
        av_->avcodec_free_context(&codec);
        return;
    }
    codec_ = codec;
    sampleRate_ = static_cast<std::uint32_t>(codec_->sample_rate);
    channels_ = static_cast<std::uint32_t>(codec_->ch_layout.nb_channels);
}

SegmentDecoder::~SegmentDecoder()
{
    if (!av_)
        return;
    av_->av_frame_free(&frame_);
    av_->av_packet_free(&packet_);
    av_->avcodec_free_context(&codec_);
    av_->avformat_close_input(&input_);
}

bool SegmentDecoder::receiveFrame(std::vector<float>& samples, std::size_t* frames)
{
    if (av_->avcodec_receive_frame(codec_, frame_) < 0)
        return false;
    // A stream whose layout changes midway is not ours; its frames are taken as the first said.
    const int channels = static_cast<int>(channels_);
    const int have = frame_->ch_layout.nb_channels;
    const auto format = static_cast<AVSampleFormat>(frame_->format);
    const bool planar = av_->av_sample_fmt_is_planar(format) != 0;
    const AVSampleFormat packed = av_->av_get_packed_sample_fmt(format);
    samples.resize(static_cast<std::size_t>(frame_->nb_samples) * channels_);
    for (int i = 0; i < frame_->nb_samples; ++i)
        for (int c = 0; c < channels; ++c)
            samples[static_cast<std::size_t>(i) * channels_ + c] =
                c < have ? sampleAt(packed, frame_, c, i, planar, have) : 0.0f;
    *frames = static_cast<std::size_t>(frame_->nb_samples);
    av_->av_frame_unref(frame_);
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
        const int result = av_->av_read_frame(input_, packet_);
        if (result < 0) {
            draining_ = true;
            av_->avcodec_send_packet(codec_, nullptr);
            continue;
        }
        if (packet_->stream_index == stream_)
            av_->avcodec_send_packet(codec_, packet_); // a packet that does not decode is passed over
        av_->av_packet_unref(packet_);
    }
}
