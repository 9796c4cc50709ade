#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
namespace platform {
struct Libav;
}

// Decodes the audio of an encoded segment (MP3, MP2, Ogg Vorbis) to interleaved float
// frames, front to back. A packet that does not decode (a frame torn by a kill, a damaged
// page) is skipped; decoding ends with the file. Used by one thread; not copyable.
class SegmentDecoder {
public:
    explicit SegmentDecoder(const std::string& path);
    ~SegmentDecoder();
    SegmentDecoder(const SegmentDecoder&) = delete;
    SegmentDecoder& operator=(const SegmentDecoder&) = delete;

    bool isOpen() const { return codec_ != nullptr; }
    // Why the file cannot be decoded, when it cannot.
    const std::string& error() const { return error_; }
    std::uint32_t sampleRate() const { return sampleRate_; }
    std::uint32_t channels() const { return channels_; }

    // The next decoded frames into `samples` (resized to fit); 0 at the end of the audio.
    std::size_t read(std::vector<float>& samples);

private:
    bool receiveFrame(std::vector<float>& samples, std::size_t* frames);

    const platform::Libav* av_ = nullptr; // null when libav cannot be loaded
    AVFormatContext* input_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int stream_ = -1;
    bool draining_ = false;
    std::string error_;
    std::uint32_t sampleRate_ = 0;
    std::uint32_t channels_ = 0;
};
