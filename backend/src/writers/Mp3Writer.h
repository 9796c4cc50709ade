#pragma once
#include "writers/EncodingWriter.h"

struct LameApi;
struct lame_global_struct;

// The MP3 segment writer: MPEG Layer III at a constant bit rate from the LAME library,
// loaded at run time, with the frames written as LAME returns them (no container, no tag)
// and the waveform side file beside them. Without a usable LAME every open fails and
// says why. Owned by its channel's writer thread through AudioWriter.
class Mp3Writer : public EncodingWriter {
public:
    // Encodes with the process-wide LAME (LameApi::instance).
    Mp3Writer();
    // Encodes with `api`, which must outlive the writer.
    explicit Mp3Writer(const LameApi& api);
    ~Mp3Writer() override;

private:
    bool choose(Format& format) override;
    bool startEncoder() override;
    bool encode(const float* samples, std::size_t frames) override;
    void flushEncoder() override;
    void releaseEncoder() override;

    const LameApi& api_;
    lame_global_struct* encoder_ = nullptr;
};
