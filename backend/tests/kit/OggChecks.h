#pragma once
// Ogg Vorbis segments as libogg and libvorbisfile see them: the pages and the packets of
// the stream, and the decoded audio with the stream's own view of its length.
#include <cstdint>
#include <string>
#include <vector>

namespace oggchecks {

struct Page {
    std::uint64_t offset = 0;      // in the file
    std::uint64_t length = 0;      // header and body
    int serial = 0;
    long sequence = 0;
    bool bos = false;
    bool eos = false;
    bool continued = false;        // begins with the rest of a packet of the page before
    std::int64_t granule = 0;
    int packetsEnded = 0;          // packets that end on this page
};

struct Stream {
    bool ok = false;
    std::string error;
    std::vector<Page> pages;
    std::vector<std::string> headerPackets;   // the first three packets, as bytes
    std::size_t pagesOfHeaders = 0;           // pages that carry them
    std::uint64_t trailingBytes = 0;          // bytes after the last whole page
};

// Every page of the file, and the header packets.
Stream readPages(const std::string& path);

struct Vorbis {
    bool ok = false;
    std::string error;
    int channels = 0;
    long sampleRate = 0;
    long nominalBitrate = 0;
    std::string vendor;
    std::vector<std::string> comments;   // "TAG=value"
    std::int64_t pcmTotal = 0;           // frames, from the last granule position
    std::vector<float> samples;          // interleaved, as ov_read_float delivers them
    int holes = 0;                       // gaps the decoder reported in the stream

    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

// Decodes the whole file with libvorbisfile.
Vorbis decodeWithVorbisfile(const std::string& path);

} // namespace oggchecks
