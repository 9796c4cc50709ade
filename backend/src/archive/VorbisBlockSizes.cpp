/*
 * Cuts Ogg pages into packets and feeds the first three to libvorbis, whose parsed setup then
 * tells the block size of an audio packet without decoding it. The headers are parsed once, in the
 * constructor; later queries only read that state, and answer 0 if the parsing failed.
 */
#include "archive/VorbisBlockSizes.h"

#include "archive/OggPage.h"

#include <vorbis/codec.h>

struct VorbisBlockSizes::Info {
    vorbis_info vi {};
    vorbis_comment vc {};
};

VorbisBlockSizes::VorbisBlockSizes(const std::vector<std::string>& headerPackets)
    : info_(std::make_unique<Info>())
{
    // Both are initialised before the early return, because the destructor clears them whether or
    // not any header was read.
    vorbis_info_init(&info_->vi);
    vorbis_comment_init(&info_->vc);
    if (headerPackets.size() < 3)
        return;
    ok_ = true;
    for (std::size_t i = 0; i < 3 && ok_; ++i) {
        std::string bytes = headerPackets[i]; // libvorbis reads from a non-const buffer
        ogg_packet packet {};
        packet.packet = reinterpret_cast<unsigned char*>(bytes.data());
        packet.bytes = static_cast<long>(bytes.size());
        packet.b_o_s = i == 0 ? 1 : 0;
        packet.packetno = static_cast<ogg_int64_t>(i);
        // Each header builds on the ones before it in the same vi and vc, so the first refusal
        // ends the loop.
        ok_ = vorbis_synthesis_headerin(&info_->vi, &info_->vc, &packet) == 0;
    }
}

VorbisBlockSizes::~VorbisBlockSizes()
{
    vorbis_comment_clear(&info_->vc);
    vorbis_info_clear(&info_->vi);
}

int VorbisBlockSizes::blockSize(const std::uint8_t* packetStart, std::size_t bytes) const
{
    if (!ok_ || bytes == 0)
        return 0;
    unsigned char start[8] {};
    const std::size_t n = bytes < sizeof start ? bytes : sizeof start;
    for (std::size_t i = 0; i < n; ++i)
        start[i] = packetStart[i];
    ogg_packet packet {};
    packet.packet = start;
    packet.bytes = static_cast<long>(n);
    const long size = vorbis_packet_blocksize(&info_->vi, &packet);
    // libvorbis reports a packet that is not audio as a negative code, which becomes 0 here.
    return size > 0 ? static_cast<int>(size) : 0;
}

std::vector<std::string> oggPackets(const std::vector<std::vector<std::uint8_t>>& pages)
{
    std::vector<std::string> packets;
    // Kept across pages, so a packet begun on one page goes on growing with the next.
    std::string open;
    for (const std::vector<std::uint8_t>& page : pages) {
        if (page.size() < kOggHeaderBytes)
            break;
        const std::size_t count = page[26];
        std::size_t body = kOggHeaderBytes + count;
        for (std::size_t i = 0; i < count && body <= page.size(); ++i) {
            const std::size_t length = page[kOggHeaderBytes + i];
            if (body + length > page.size())
                return packets;
            open.append(reinterpret_cast<const char*>(page.data() + body), length);
            body += length;
            // A length of 255 means the packet continues: 510 bytes are stored as 255, 255, 0, and
            // the 0 closes it.
            if (length < 255) {
                packets.push_back(std::move(open));
                open.clear();
            }
        }
    }
    return packets;
}
