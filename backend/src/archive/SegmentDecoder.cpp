/*
 * Opens an audio file through libav and hands out its decoded frames one batch at a time. The
 * constructor reports failure through error_ and sets codec_ only once every step has succeeded,
 * so isOpen and read both rest on that pointer. read takes finished frames from the decoder first
 * and feeds it another packet only when it has none.
 */
#include "archive/SegmentDecoder.h"

#include "platform/Libav.h"

SegmentDecoder::SegmentDecoder(const std::string& path)
{
    av_ = platform::libav(&error_);
    if (!av_) {
        error_ = "cannot decode it: " + error_;
        return;
    }
    int result = av_->avformat_open_input(&input_, path.c_str(), nullptr, nullptr);
    if (result < 0) {
        error_ = "cannot open it: " + platform::libavErrorText(*av_, result);
        return;
    }
    if ((result = av_->avformat_find_stream_info(input_, nullptr)) < 0) {
        error_ = "cannot read its streams: " + platform::libavErrorText(*av_, result);
        return;
    }
    const AVCodec* decoder = nullptr;
    stream_ = av_->av_find_best_stream(input_, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream_ < 0 || !decoder) {
        error_ = "it holds no audio that can be decoded";
        return;
    }
    // Held in a local until it is ready; the failure paths below must free it themselves, as the
    // destructor knows only codec_.
    AVCodecContext* codec = av_->avcodec_alloc_context3(decoder);
    packet_ = av_->av_packet_alloc();
    frame_ = av_->av_frame_alloc();
    if (!codec || !packet_ || !frame_
        || (result = av_->avcodec_parameters_to_context(codec, input_->streams[stream_]->codecpar)) < 0
        || (result = av_->avcodec_open2(codec, decoder, nullptr)) < 0) {
        error_ = "cannot start its decoder: " + platform::libavErrorText(*av_, result);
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
    // Without the library nothing was allocated. Otherwise this also cleans up after a constructor
    // that gave up halfway, since libav's free functions accept null pointers.
    if (!av_)
        return;
    av_->av_frame_free(&frame_);
    av_->av_packet_free(&packet_);
    av_->avcodec_free_context(&codec_);
    av_->avformat_close_input(&input_);
}

bool SegmentDecoder::receiveFrame(std::vector<float>& samples, std::size_t* frames)
{
    // Any negative result, whether more input is needed, the end or an error, just means no frame
    // now.
    if (av_->avcodec_receive_frame(codec_, frame_) < 0)
        return false;
    // A stream whose layout changes midway is not ours; its frames are taken as the first said.
    platform::interleavedSamples(*av_, frame_, static_cast<int>(channels_), samples);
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
            // An empty frame is passed over, because returning 0 would tell the caller that the
            // audio has ended.
            if (frames > 0)
                return frames;
            continue;
        }
        if (draining_)
            return 0;
        const int result = av_->av_read_frame(input_, packet_);
        // A read error counts as the end of the file. The null packet makes the decoder release
        // the frames it still holds, which the next rounds collect.
        if (result < 0) {
            draining_ = true;
            av_->avcodec_send_packet(codec_, nullptr);
            continue;
        }
        if (packet_->stream_index == stream_)
            av_->avcodec_send_packet(codec_, packet_); // a packet that does not decode is passed over
        // Packets of other streams are released too, or each would leak its buffer.
        av_->av_packet_unref(packet_);
    }
}
