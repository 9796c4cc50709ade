#include "remote/PreviewMedia.h"

#include "core/TextUtil.h"
#include "core/TsPacket.h"
#include "core/WavFormat.h"

#include <algorithm>

namespace {

bool has(const std::vector<std::uint8_t>& bytes, std::size_t at, std::string_view text)
{
    return bytes.size() >= at + text.size()
        && std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool startsWith(const std::string& text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Types a host of audio or video may declare; its bytes decide the rest. Hosts of transport
// streams and playlists often send a generic type, or text/plain.
bool declaresMedia(const std::string& type)
{
    return type.empty() || startsWith(type, "audio/") || startsWith(type, "video/") || type == "application/ogg"
        || type == "application/octet-stream" || type == "binary/octet-stream" || type == "text/plain"
        || type.find("mpegurl") != std::string::npos;
}

PreviewMedia media(std::string type)
{
    PreviewMedia m;
    m.verdict = PreviewMedia::Verdict::Media;
    m.type = std::move(type);
    return m;
}

PreviewMedia notMedia(const std::string& declared)
{
    PreviewMedia m;
    m.verdict = PreviewMedia::Verdict::NotMedia;
    // The answer's type (its media type alone, printable), never its bytes.
    const std::string type = declared.empty() ? std::string() : " (" + escapeForLog(declared.substr(0, 60)) + ")";
    m.reason = "The stream's address does not answer with audio or video" + type + "; the preview relays only media";
    return m;
}

// The signature at the start of the body; an empty type when none is there (yet).
std::string signatureType(const std::vector<std::uint8_t>& b, const std::string& declared)
{
    if (has(b, 0, "ID3"))
        return "audio/mpeg";
    if (b.size() >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0) {
        const int layer = (b[1] >> 1) & 3; // 0 is ADTS (AAC), 1..3 the MPEG audio layers
        if (layer != 0)
            return "audio/mpeg";
        if ((b[1] & 0xF6) == 0xF0)
            return "audio/aac";
    }
    if (has(b, 0, "OggS"))
        return "audio/ogg";
    if (has(b, 0, "fLaC"))
        return "audio/flac";
    if (startsLikeWav(b.data(), b.size()))
        return "audio/wav";
    // A whole file, or a fragment of one as HLS and DASH segments are.
    if (has(b, 4, "ftyp") || has(b, 4, "styp") || has(b, 4, "moof") || has(b, 4, "sidx"))
        return declared == "audio/mp4" ? "audio/mp4" : "video/mp4";
    return std::string();
}

bool isPlaylist(const std::vector<std::uint8_t>& b)
{
    std::size_t at = has(b, 0, "\xEF\xBB\xBF") ? 3 : 0;
    while (at < b.size() && (b[at] == ' ' || b[at] == '\t' || b[at] == '\r' || b[at] == '\n'))
        ++at;
    return has(b, at, "#EXTM3U");
}

} // namespace

std::size_t tsAlignedStart(const std::vector<std::uint8_t>& bytes)
{
    const std::size_t start = tspacket::findStart(bytes.data(), bytes.size(), 0, 1, tspacket::PastEnd::Ends);
    return start < bytes.size() ? start : std::string::npos;
}

PreviewMedia PreviewMedia::judge(const std::vector<std::uint8_t>& head, const std::string& declaredType, bool ended)
{
    const std::string declared = lowerAscii(trim(declaredType.substr(0, declaredType.find(';'))));
    if (!declaresMedia(declared))
        return notMedia(declared);
    if (isPlaylist(head)) {
        PreviewMedia m;
        m.verdict = Verdict::Playlist;
        return m;
    }
    // A transport stream: three packet starts in a row, the first within one packet of the
    // start (a reader's first chunk may begin in the middle of a packet). Looked for before
    // the signatures: a chunk that begins in a packet's stuffing (0xFF bytes) looks like an
    // MPEG audio frame, while three sync bytes a packet apart are no accident.
    if (const std::size_t run = tspacket::findStart(head.data(), head.size(), 0, 2);
        run < head.size() && run < tspacket::size)
        return media("video/mp2t");
    if (std::string type = signatureType(head, declared); !type.empty())
        return media(std::move(type));
    if (!ended && head.size() < 3 * tspacket::size + 1) // a run may still start in the first packet
        return PreviewMedia{};
    return notMedia(declared);
}
