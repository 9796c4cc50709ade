// The byte range a segment download serves, from the Range header and the file size.
#include "remote/MediaRange.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Kind = MediaRange::Kind;

// Each row feeds a header and a file size to evaluateMediaRange. A missing or unreadable header
// gives Whole, a range that overlaps the file gives Partial cut off at the last byte, and a
// well-formed range that covers no byte of the file gives Unsatisfiable.
TEST(MediaRangeTest, RangeTable)
{
    struct Case {
        // nullopt stands for a request without the header, "" for one that sends it empty; both
        // must give the whole file.
        std::optional<std::string> header;
        std::uint64_t size;
        Kind kind;
        // In Unsatisfiable rows start and length are fillers: the loop does not compare them.
        std::uint64_t start;
        // Both ends of a range count, so "bytes=10-20" is 20 - 10 + 1 = 11 bytes.
        std::uint64_t length;
        std::string contentRange; // for Partial and Unsatisfiable
    };
    // A suffix counts back from the end: "bytes=-200" of 1000 starts at 1000 - 200 = 800, and
    // "bytes=-5000" stops at 0 instead of wrapping below it. 99999999999999999999 does not fit in
    // 64 bits: as an end it is cut to 999, as a start it lies past the file.
    const std::vector<Case> cases = {
        {std::nullopt, 1000, Kind::Whole, 0, 1000, ""},
        {"bytes=0-", 1000, Kind::Partial, 0, 1000, "bytes 0-999/1000"},
        {"bytes=0-499", 1000, Kind::Partial, 0, 500, "bytes 0-499/1000"},
        {"bytes=500-", 1000, Kind::Partial, 500, 500, "bytes 500-999/1000"},
        {"bytes=999-999", 1000, Kind::Partial, 999, 1, "bytes 999-999/1000"},
        {"bytes=-200", 1000, Kind::Partial, 800, 200, "bytes 800-999/1000"},
        {"bytes=-5000", 1000, Kind::Partial, 0, 1000, "bytes 0-999/1000"},
        {"bytes=-1000", 1000, Kind::Partial, 0, 1000, "bytes 0-999/1000"},
        {"bytes=900-5000", 1000, Kind::Partial, 900, 100, "bytes 900-999/1000"},
        {"bytes=0-499,1000-1499", 1000, Kind::Partial, 0, 500, "bytes 0-499/1000"}, // the first range only
        {"bytes= 10-20", 1000, Kind::Partial, 10, 11, "bytes 10-20/1000"},          // blanks around a range skipped
        {"Bytes=0-10", 1000, Kind::Partial, 0, 11, "bytes 0-10/1000"},              // the unit in any case
        {"bytes=0-99999999999999999999", 1000, Kind::Partial, 0, 1000, "bytes 0-999/1000"},
        {"bytes=1000-", 1000, Kind::Unsatisfiable, 0, 0, "bytes */1000"},
        {"bytes=-0", 1000, Kind::Unsatisfiable, 0, 0, "bytes */1000"},
        {"bytes=18446744073709551615-", 1000, Kind::Unsatisfiable, 0, 0, "bytes */1000"},
        {"bytes=99999999999999999999-", 1000, Kind::Unsatisfiable, 0, 0, "bytes */1000"},
        // A header that cannot be read is ignored: the whole file.
        {"bytes=10-20x", 1000, Kind::Whole, 0, 1000, ""},
        {"bytes=500-100", 1000, Kind::Whole, 0, 1000, ""},
        {"items=0-10", 1000, Kind::Whole, 0, 1000, ""},
        {"bytes", 1000, Kind::Whole, 0, 1000, ""},
        {"bytes=10", 1000, Kind::Whole, 0, 1000, ""},
        {"", 1000, Kind::Whole, 0, 1000, ""},
        {"bytes=-", 1000, Kind::Whole, 0, 1000, ""},
        {"bytes=x-10", 1000, Kind::Whole, 0, 1000, ""},
        {"bytes=10-x", 1000, Kind::Whole, 0, 1000, ""},
        {"bytes=-x", 1000, Kind::Whole, 0, 1000, ""},
        {"bytes=+5-10", 1000, Kind::Whole, 0, 1000, ""},
        // An empty file: the whole of it is nothing; no range can be satisfied.
        {std::nullopt, 0, Kind::Whole, 0, 0, ""},
        {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0, "bytes */0"},
        {"bytes=-5", 0, Kind::Unsatisfiable, 0, 0, "bytes */0"},
        {"bytes=0-0", 0, Kind::Unsatisfiable, 0, 0, "bytes */0"},
        // One byte.
        {std::nullopt, 1, Kind::Whole, 0, 1, ""},
        {"bytes=0-", 1, Kind::Partial, 0, 1, "bytes 0-0/1"},
        {"bytes=-1", 1, Kind::Partial, 0, 1, "bytes 0-0/1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.header ? "Range: " + *c.header : std::string("no Range")) + " on " + std::to_string(c.size));
        const MediaRange range = evaluateMediaRange(c.header, c.size);
        // A wrong kind ends the whole test here, as the checks below depend on it; their own
        // failures let the remaining rows run.
        ASSERT_EQ(range.kind, c.kind);
        EXPECT_EQ(range.size, c.size);
        if (c.kind == Kind::Whole || c.kind == Kind::Partial) {
            EXPECT_EQ(range.start, c.start);
            EXPECT_EQ(range.length(), c.length);
        }
        // Whole rows leave the text empty, so contentRange() is not called for them.
        if (!c.contentRange.empty()) {
            EXPECT_EQ(range.contentRange(), c.contentRange);
        }
    }
}

// Extensions are passed without the dot. One that has no type of its own, the empty one included,
// falls back to audio/wav; "mov" and "txt" pin that down.
TEST(MediaRangeTest, ContentTypesByExtension)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mp4", "video/mp4"},  {"ts", "video/mp2t"},  {"webm", "video/webm"}, {"mkv", "video/x-matroska"},
        {"mp3", "audio/mpeg"}, {"mp2", "audio/mpeg"}, {"ogg", "audio/ogg"},   {"flac", "audio/flac"},
        {"wav", "audio/wav"},  {"mov", "audio/wav"},  {"", "audio/wav"},      {"txt", "audio/wav"},
    };
    for (const auto& [ext, type] : cases)
        EXPECT_EQ(mediaContentType(ext), type) << ext;
}

} // namespace
