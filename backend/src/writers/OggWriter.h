#pragma once
#include "writers/EncodingWriter.h"

#include <ogg/ogg.h>
#include <vorbis/codec.h>

// The Ogg Vorbis segment writer: libvorbis at an average bit rate, packed by libogg into
// one logical stream per segment (a serial number drawn anew for each), beginning with the
// three header pages, plus the waveform side file. The bit rate is held within what
// libvorbis can encode for the channel count and sample rate. Pages go to the file as
// libogg completes them; the last one carries the end of the stream. Owned by its
// channel's writer thread through AudioWriter.
class OggWriter : public EncodingWriter {
public:
    OggWriter();
    ~OggWriter() override;

private:
    // libvorbis and libogg hold audio back until its page is complete: a quarter of a
    // second to a second and more, by the bit rate.
    bool drawsByStreamPosition() const override { return true; }
    bool choose(Format& format) override;
    bool startEncoder() override;
    bool writeStreamHead() override;
    bool encode(const float* samples, std::size_t frames) override;
    void flushEncoder() override;
    void releaseEncoder() override;
    // Packets the encoder has ready, into pages, into the file; `force` also writes the
    // last, incomplete page. False when a page did not reach the file.
    bool drain(bool force);
    bool writePage(const ogg_page& page);
    bool rejected(const Format& format, int code);

    ogg_stream_state stream_ {};
    vorbis_info info_ {};
    vorbis_comment comment_ {};
    vorbis_dsp_state dsp_ {};
    vorbis_block block_ {};
    // Each set right after its structure was set up, so that release clears exactly those.
    bool infoReady_ = false;
    bool commentReady_ = false;
    bool dspReady_ = false;
    bool blockReady_ = false;
    bool streamReady_ = false;
};
