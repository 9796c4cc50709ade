/*
 * Checks how the first bytes of a stream, its declared content type and whether it has ended lead
 * to a verdict and a media type. A table drives most of it: the helpers build heads that look like
 * transport-stream packets or only resemble them, and `judge` is called on them without any
 * network. A refusal's reason is checked as well, since it must neither quote the answer nor carry
 * control characters from the declared type.
 */
#include "remote/PreviewMedia.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Verdict = PreviewMedia::Verdict;

std::vector<std::uint8_t> bytes(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// `count` packets after `stray` bytes; the payload never holds a sync byte.
std::string packets(std::size_t count, const std::string& stray = "")
{
    std::string out = stray;
    // The sync byte 0x47 and 187 filler bytes make up the 188 bytes of one packet.
    for (std::size_t i = 0; i < count; ++i)
        out += '\x47' + std::string(187, 'p');
    return out;
}

// Text whose 'G's (0x47) fall a packet apart twice: a page must not pass for a transport stream.
std::string textWithSyncLikeLetters()
{
    // The letters stand at 10 and 198; a third packet would need one at 386, where there is an
    // "a". With 600 bytes there is room for three packets, so the verdict is NotMedia and not
    // NeedMore, as it is for two real packets (376 bytes) so far.
    std::string text(600, 'a');
    text[10] = text[10 + 188] = 'G';
    return text;
}

TEST(PreviewMediaTest, TheFirstBytesAndTheDeclaredTypeDecide)
{
    struct Case {
        std::string name;
        std::string head;
        std::string declared;
        bool ended;
        Verdict verdict;
        std::string type;
    };
    // The bytes outrank a declared text/plain, but a declared text/html refuses even an ID3 tag.
    // The same head can also change its verdict with `ended`: two packets may still grow into
    // three, unless the stream is over. A plain literal ends at its first zero byte when it
    // becomes a string, so heads that need bytes beyond one are built with an explicit length.
    const std::vector<Case> cases = {
        {"mp3 with an ID3 tag", "ID3\x04\x00", "audio/mpeg", false, Verdict::Media, "audio/mpeg"},
        {"mp3 frame, layer III", "\xFF\xFB\x90\x64", "", false, Verdict::Media, "audio/mpeg"},
        {"ADTS frame (layer bits 00)", "\xFF\xF1\x50\x80", "audio/aacp", false, Verdict::Media, "audio/aac"},
        {"ogg", "OggS\x00\x02", "application/ogg", false, Verdict::Media, "audio/ogg"},
        {"flac", "fLaC\x00", "audio/flac", false, Verdict::Media, "audio/flac"},
        {"wav", std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16), "audio/wav", false, Verdict::Media, "audio/wav"},
        {"wav past 4 GiB", std::string("RF64\xFF\xFF\xFF\xFFWAVEds64", 16), "", false, Verdict::Media, "audio/wav"},
        {"fragmented mp4", std::string("\x00\x00\x00\x18", 4) + "ftypiso6", "video/mp4", false, Verdict::Media, "video/mp4"},
        {"transport stream", packets(3), "video/mp2t", false, Verdict::Media, "video/mp2t"},
        {"transport stream in the middle of a packet", packets(3, "zzzzz"), "", false, Verdict::Media, "video/mp2t"},
        {"transport stream from a packet's stuffing", packets(3, std::string(9, '\xFF')), "", false, Verdict::Media,
         "video/mp2t"},
        {"transport stream served as text/plain", packets(3), "text/plain", false, Verdict::Media, "video/mp2t"},
        {"playlist after a BOM and a blank line", "\xEF\xBB\xBF\r\n#EXTM3U\n", "text/plain", true, Verdict::Playlist, ""},
        {"two packets so far", packets(2), "", false, Verdict::NeedMore, ""},
        {"two packets and the end", packets(2), "", true, Verdict::NotMedia, ""},
        {"a few bytes so far", "ab", "", false, Verdict::NeedMore, ""},
        {"nothing so far", "", "", false, Verdict::NeedMore, ""},
        {"text with sync-like letters", textWithSyncLikeLetters(), "", false, Verdict::NotMedia, ""},
        {"a page", "<!DOCTYPE html><html>", "text/html; charset=utf-8", false, Verdict::NotMedia, ""},
        {"mp3 bytes declared as a page", "ID3\x04\x00", "text/html", false, Verdict::NotMedia, ""},
        {"json", "{\"token\":\"x\"}", "application/json", true, Verdict::NotMedia, ""},
        {"a short text that ended", "{\"ok\":true}", "", true, Verdict::NotMedia, ""},
    };
    for (const Case& c : cases) {
        const PreviewMedia m = PreviewMedia::judge(bytes(c.head), c.declared, c.ended);
        EXPECT_EQ(m.verdict, c.verdict) << c.name;
        EXPECT_EQ(m.type, c.type) << c.name;
        if (m.verdict == Verdict::NotMedia) {
            // rfind with position 0 matches only at the start, so this is a test for the prefix.
            EXPECT_EQ(m.reason.rfind("The stream's address does not answer with audio or video", 0), 0u) << m.reason;
            // This needs a refused case to have a non-empty head, since an empty text is found in
            // any reason.
            EXPECT_EQ(m.reason.find(c.head.substr(0, 5)), std::string::npos) << "the reason quotes the answer: " << m.reason;
        }
    }
}

TEST(PreviewMediaTest, TheReasonNamesTheDeclaredTypeOnlyPrintable)
{
    // The declared type carries a line break, which must not reach the reason, while its readable
    // beginning must still be named.
    const PreviewMedia m = PreviewMedia::judge(bytes("<html>"), "text/html\r\nX-Evil: 1", true);
    EXPECT_EQ(m.verdict, Verdict::NotMedia);
    EXPECT_EQ(m.reason.find('\n'), std::string::npos) << m.reason;
    EXPECT_NE(m.reason.find("(text/html"), std::string::npos) << m.reason;
}

} // namespace
