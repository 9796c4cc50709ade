/*
 * Reads an Ogg file in two independent ways. readPages walks the container with libogg and records
 * each page's header fields and position, while decodeWithVorbisfile lets libvorbisfile decode the
 * audio. Neither throws for a file it cannot read: the reason goes into `error`, and `ok` is set
 * at the end only when that is empty. What was gathered before a failure stays in the result.
 */
#include "kit/OggChecks.h"

#include <ogg/ogg.h>
#include <vorbis/vorbisfile.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace oggchecks {

Stream readPages(const std::string& path)
{
    Stream s;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        s.error = "cannot read " + path;
        return s;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    ogg_sync_state sync;
    ogg_sync_init(&sync);
    // The whole file goes in at once, so a later 0 from ogg_sync_pageout means that no whole page
    // is left.
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buffer);
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));

    ogg_stream_state stream;
    bool streamReady = false;
    ogg_page page;
    std::uint64_t consumed = 0;
    int result;
    while ((result = ogg_sync_pageout(&sync, &page)) != 0) {
        // A negative result means libogg skipped bytes to find a page. Reading stops here because
        // `consumed` counts page lengths only, and later offsets would be wrong.
        if (result < 0) {
            s.error = "the file has bytes that are not a page";
            break;
        }
        Page p;
        // Pages of 58 and 4000 bytes get the offsets 0 and 58, and leave `consumed` at 4058.
        p.offset = consumed;
        p.length = static_cast<std::uint64_t>(page.header_len + page.body_len);
        consumed += p.length;
        p.serial = ogg_page_serialno(&page);
        p.sequence = ogg_page_pageno(&page);
        p.bos = ogg_page_bos(&page) != 0;
        p.eos = ogg_page_eos(&page) != 0;
        p.continued = ogg_page_continued(&page) != 0;
        p.granule = ogg_page_granulepos(&page);
        p.packetsEnded = ogg_page_packets(&page);
        s.pages.push_back(p);

        // Packets are assembled only until three are found. The stream state takes the first
        // page's serial number, and libogg refuses pages that carry another.
        if (s.headerPackets.size() < 3) {
            if (!streamReady) {
                ogg_stream_init(&stream, p.serial);
                streamReady = true;
            }
            ogg_stream_pagein(&stream, &page);
            ogg_packet packet;
            while (s.headerPackets.size() < 3 && ogg_stream_packetout(&stream, &packet) == 1)
                s.headerPackets.emplace_back(reinterpret_cast<const char*>(packet.packet), static_cast<std::size_t>(packet.bytes));
            // The current page is already in the list, so the last value set counts the page that
            // completed the third packet.
            s.pagesOfHeaders = s.pages.size();
        }
    }
    if (streamReady)
        ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    s.trailingBytes = bytes.size() - consumed;
    s.ok = s.error.empty();
    return s;
}

Vorbis decodeWithVorbisfile(const std::string& path)
{
    Vorbis v;
    OggVorbis_File file;
    if (ov_fopen(path.c_str(), &file) != 0) {
        v.error = "libvorbisfile cannot open " + path;
        return v;
    }
    const vorbis_info* info = ov_info(&file, -1);
    v.channels = info->channels;
    v.sampleRate = info->rate;
    v.nominalBitrate = info->bitrate_nominal;
    const vorbis_comment* comment = ov_comment(&file, -1);
    v.vendor = comment->vendor ? comment->vendor : "";
    for (int i = 0; i < comment->comments; ++i)
        v.comments.emplace_back(comment->user_comments[i], static_cast<std::size_t>(comment->comment_lengths[i]));
    v.pcmTotal = ov_pcm_total(&file, -1);
    int section = 0;
    for (;;) {
        float** pcm = nullptr;
        const long n = ov_read_float(&file, &pcm, 4096, &section);
        // A hole is a gap the decoder can get past, so it is counted and decoding goes on; other
        // negative codes end it.
        if (n == OV_HOLE) {
            ++v.holes;
            continue;
        }
        if (n <= 0) {
            if (n < 0)
                v.error = "libvorbisfile failed reading " + path + " (code " + std::to_string(n) + ")";
            break;
        }
        // The decoder gives one array per channel; stereo is stored as left 0, right 0, left 1,
        // right 1. The arrays belong to the decoder and are copied before the next read.
        for (long f = 0; f < n; ++f)
            for (int c = 0; c < v.channels; ++c)
                v.samples.push_back(pcm[c][f]);
    }
    ov_clear(&file);
    v.ok = v.error.empty();
    return v;
}

} // namespace oggchecks
