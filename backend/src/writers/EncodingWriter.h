#pragma once
#include "writers/AudioWriter.h"
#include "writers/SegmentOutput.h"

#include <Poco/Logger.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// What the MP3, MP2 and Ogg Vorbis segment writers share around the encoder each of them
// brings:
// - an open that checks first whether the format can be recorded, and sets the encoder up,
//   before it creates anything, so a refused open leaves nothing on disk;
// - samples clamped to [-1, 1] (a NaN to -1) before any encoder sees them, as WAV stores
//   them (LAME aborts the whole process on a NaN or a huge value);
// - audio counted once the encoder took it, and drawn into the waveform once its encoded
//   bytes reached the file: at once, or for a writer whose stream says how far its bytes
//   reach (Ogg's granule positions) as far as they reach, so a side file never draws audio
//   that a full disk kept out of the segment;
// - encoded bytes that a failed write left out are held back and written first by reopen,
//   so the stream goes on exactly where the file stops;
// - the encoder's end-of-stream flush only for an encoder that was given audio (LAME
//   writes frames even without any), so a segment that never received a sample is empty
//   and is deleted at close.
// Each writer derives from it and calls close() in its own destructor (the encoder steps
// are its own). Used by one writer thread at a time; no lock.
class EncodingWriter : public AudioWriter {
public:
    // channels 1 or 2 and a sample rate are required; bitsPerSample is not used; a bit
    // rate of 0 means 256 kbit/s, which each format maps to one it can encode.
    bool open(const std::string& path, std::uint16_t channels, std::uint32_t sampleRate,
              std::uint16_t bitsPerSample, std::uint32_t bitrateKbps) override;
    // True when the whole frames of the block were encoded and their bytes reached the file.
    bool write(const float* samples, std::size_t sampleCount) override;
    bool finalize() override;
    // After a failed write: opens the same segment again, appends what the failure held
    // back, and continues the stream and the side file where they stopped.
    bool reopen() override;
    void close() override;
    // From a successful open until close, also while a failed reopen keeps the file closed.
    bool isOpen() const override { return active_; }
    std::uint64_t samplesWritten() const override { return samplesWritten_; }
    std::string path() const override { return out_.path(); }
    std::string waveformPath() const override { return out_.waveformPath(); }
    std::string lastError() const override { return out_.lastError(); }

    // The bit rate the segment is encoded at (kbit/s), once open has chosen it.
    std::uint32_t bitrateKbps() const { return format_.bitrateKbps; }

protected:
    struct Format {
        std::uint16_t channels = 2;
        std::uint32_t sampleRate = 48000;
        std::uint32_t bitrateKbps = 256;
    };

    explicit EncodingWriter(const char* loggerName);

    // Before anything is created: whether the format can be recorded at all (library
    // loaded, sample rate usable), and the bit rate it uses (`format.bitrateKbps` comes
    // with the request, 0 already made 256). False with the reason (failLogged).
    virtual bool choose(Format& format) = 0;
    // Sets the encoder up for format(); false with the reason. releaseEncoder follows a
    // failure, so it may leave a part set up.
    virtual bool startEncoder() = 0;
    // Right after the segment file was created: the bytes a stream begins with (Ogg's
    // header pages), through emit. False fails the open, and the file is deleted again.
    virtual bool writeStreamHead() { return true; }
    // Encodes `frames` clamped, interleaved frames and hands the output to emit. False
    // when the encoder failed (with the reason) or emit did.
    virtual bool encode(const float* samples, std::size_t frames) = 0;
    // The end of the stream: the encoder's last bytes, through emit.
    virtual void flushEncoder() = 0;
    // Releases whatever startEncoder set up; safe to call at any time, also twice.
    virtual void releaseEncoder() = 0;

    // Encoded bytes for the segment file, in stream order. False when they did not all
    // reach it; the rest is held back for reopen. `streamPosition`, when the writer knows
    // it: the frames of audio that the stream holds once these bytes are in (the audio up
    // to it is then drawn, see drawsByStreamPosition).
    bool emit(const void* data, std::size_t size, std::int64_t streamPosition = -1);
    // True for a writer whose encoder holds audio back for longer than a block (libvorbis,
    // libogg's pages) and that names stream positions to emit: its audio is drawn only as
    // far as they reach. Otherwise a block is drawn once its encoded bytes reached the file.
    virtual bool drawsByStreamPosition() const { return false; }
    // A buffer of at least `size` bytes for the encoder's output; reused, it only grows.
    unsigned char* outputBuffer(std::size_t size);
    int outputBufferSize() const { return static_cast<int>(output_.size()); }
    // Logs `text` at error level through the writer's logger and keeps it as the reason.
    bool failLogged(const std::string& text);

    const Format& format() const { return format_; }
    const std::string& segmentPath() const { return out_.path(); }
    Poco::Logger& logger() const { return logger_; }

    // "<rate> Hz / <channels> ch / <bit rate> kbps", as the encoders' messages give it.
    static std::string formatText(const Format& format);
    // The rate of `rates` (ascending) nearest to `requested`; on a tie the larger.
    static std::uint32_t nearestRate(std::initializer_list<std::uint32_t> rates, std::uint32_t requested);
    static bool listed(std::initializer_list<std::uint32_t> values, std::uint32_t value);

private:
    // Audio whose bytes are in the file: counted, drawn, flushed once a second.
    void landed(const float* samples, std::size_t frames);
    // Draws the waiting audio up to the stream position (in frames since the open).
    void drawUpTo(std::int64_t streamPosition);
    void forgetHeld();

    Poco::Logger& logger_;
    SegmentOutput out_;
    Format format_;
    bool active_ = false;         // open succeeded, close not yet called
    bool finalized_ = false;
    bool encoderFed_ = false;     // the encoder was given audio since open
    std::uint64_t samplesWritten_ = 0;
    std::uint64_t streamHeadBytes_ = 0;
    std::vector<float> stored_;            // the block as the encoder gets it; only grows
    std::vector<unsigned char> output_;    // the encoder's output; only grows
    // What a failed write left out: its bytes, and the frames they carry (drawn and
    // counted once the bytes are in the file), or the stream position they reach.
    std::vector<std::uint8_t> heldBytes_;
    std::vector<float> heldSamples_;
    std::size_t heldFrames_ = 0;
    std::int64_t heldPosition_ = -1;
    // A writer that draws by stream position: the audio the encoder took that is not drawn
    // yet, and the frames drawn since the open.
    std::vector<float> waiting_;
    std::uint64_t drawnFrames_ = 0;
};
