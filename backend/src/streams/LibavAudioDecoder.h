#pragma once
#include "streams/ChannelMixer.h"
#include "streams/PcmCallback.h"
#include "streams/SourceFormat.h"
#include "streams/StreamReceiver.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;
namespace platform {
struct Libav;
}

// Decodes one audio stream's packets with libavcodec into the channel's format: each frame
// is taken at its own rate and channel layout (which may change from one frame to the next:
// a radio switching its encoder, an Icecast fallback), mixed to the channel count and
// converted to the channel's rate (SourceFormat). A packet that does not decode is counted
// and passed over; the decoder goes on with the next. It notes the gaps in the stream's time
// stamps. Used by one thread (the receiver's).
class LibavAudioDecoder {
public:
    LibavAudioDecoder(const platform::Libav& av, SourceFormat& format, PcmCallback callback);
    ~LibavAudioDecoder();
    LibavAudioDecoder(const LibavAudioDecoder&) = delete;
    LibavAudioDecoder& operator=(const LibavAudioDecoder&) = delete;

    // The stream to decode, with its time base (num/den); false with libav's reason.
    bool open(const AVCodecParameters* parameters, int timeBaseNum, int timeBaseDen, std::string* error);
    // Decodes one packet and hands on every frame it gives. Returns the frames that did not
    // decode (0 or 1).
    unsigned decode(const AVPacket* packet);
    // The end of the stream: what the codec and the converter hold is handed on.
    void finish();

    // Seconds of audio decoded, in the source's own time, since open.
    double decodedSeconds() const { return decoded; }
    // Gaps found since the last call.
    std::vector<StreamGap> takeGaps();
    // The frames delivered before this decoder's first, so that its gaps lie where the
    // stream's earlier decoders left off.
    void countFramesFrom(std::uint64_t frames) { delivered = frames; }

private:
    void deliverFrames();
    void noteTimestamp(const AVFrame* frame);

    const platform::Libav& av;
    SourceFormat& format;
    const PcmCallback callback;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    double timeBase = 0; // seconds per time-stamp unit
    int packetRate = 0;  // the rate the last packet's own header names (MPEG audio), else 0
    std::unique_ptr<ChannelMixer> mixer;
    std::uint64_t mixerMask = 0;
    std::vector<float> samples;
    double decoded = 0;
    std::uint64_t delivered = 0; // frames at the channel's rate
    double expectedNext = -1;    // the time stamp (in seconds) the next frame should have; -1 unknown
    std::vector<StreamGap> gaps;
};
