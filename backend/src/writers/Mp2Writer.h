#pragma once
#include "writers/EncodingWriter.h"

#include <vector>

struct TwoLameApi;
struct twolame_options_struct;

// The MP2 segment writer: MPEG Layer II from the TwoLAME library, loaded at run time, with
// the frames written as TwoLAME returns them (no container, no tag) and the waveform side
// file beside them. The bit rate is the one nearest to the request that the standard, and
// so TwoLAME, allows for the channel's mode and sample rate. Without a usable TwoLAME every
// open fails and says why. Owned by its channel's writer thread through AudioWriter.
class Mp2Writer : public EncodingWriter {
public:
    // Encodes with the process-wide TwoLAME (TwoLameApi::instance).
    Mp2Writer();
    // Encodes with `api`, which must outlive the writer.
    explicit Mp2Writer(const TwoLameApi& api);
    ~Mp2Writer() override;

private:
    bool choose(Format& format) override;
    bool startEncoder() override;
    bool encode(const float* samples, std::size_t frames) override;
    void flushEncoder() override;
    void releaseEncoder() override;

    const TwoLameApi& api_;
    twolame_options_struct* encoder_ = nullptr;
    std::vector<float> leftBuffer_;   // these only grow
    std::vector<float> rightBuffer_;
};
