#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the start of an answer the stream preview would relay is: an audio or video stream
// (with the media type the browser gets, which picks its player), a playlist to rewrite, or
// anything else, which is never relayed: an address aimed at a service inside the network
// would otherwise hand its pages to every logged-in browser. Pure functions; any thread.
struct PreviewMedia {
    enum class Verdict {
        NeedMore, // too few bytes to tell yet
        Media,
        Playlist,
        NotMedia,
    };
    Verdict verdict = Verdict::NeedMore;
    std::string type;   // Media: "video/mp2t", "audio/mpeg", "audio/aac", "audio/ogg", ...
    std::string reason; // NotMedia: for the client and the log; never quotes the answer's bytes

    // Judges the first bytes of a body and the Content-Type its host declared (empty for
    // the channel's own reader). `ended`: no more bytes will come, so NeedMore is not an answer.
    static PreviewMedia judge(const std::vector<std::uint8_t>& head, const std::string& declaredType, bool ended);
};

// Where the first aligned transport-stream packet starts in `bytes`: the first sync byte
// followed by another one a packet later, or by the end. npos when there is none yet.
std::size_t tsAlignedStart(const std::vector<std::uint8_t>& bytes);
