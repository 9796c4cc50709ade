#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The block sizes of a Vorbis stream's audio packets, read by libvorbis from the stream's
// three header packets. A decoder gives for each audio packet a quarter of its block and a
// quarter of the one before (nothing for a stream's first), which is how a stream joined
// from several files counts its granule positions. Read-only once made.
class VorbisBlockSizes {
public:
    explicit VorbisBlockSizes(const std::vector<std::string>& headerPackets);
    ~VorbisBlockSizes();

    VorbisBlockSizes(const VorbisBlockSizes&) = delete;
    VorbisBlockSizes& operator=(const VorbisBlockSizes&) = delete;

    // False when the headers are no Vorbis headers libvorbis takes.
    bool ok() const { return ok_; }
    // The block size of the audio packet that begins with these bytes (its first byte is
    // enough); 0 when it is no audio packet of the stream.
    int blockSize(const std::uint8_t* packetStart, std::size_t bytes) const;

private:
    struct Info;
    std::unique_ptr<Info> info_;
    bool ok_ = false;
};

// Splits the bodies of pages into packets by their segment tables: the complete packets,
// in order (a packet left unfinished by the last page is left out).
std::vector<std::string> oggPackets(const std::vector<std::vector<std::uint8_t>>& pages);
