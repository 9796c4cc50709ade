// The keyframe index and the playlist of recorded video, on hand-made transport streams.
#include "archive/HlsPlaylist.h"
#include "archive/TsKeyframeIndex.h"

#include "kit/TempDir.h"
#include "kit/TsPackets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {

using kit::TsPackets;
// A transport stream's time stamps are 33-bit counts of a 90 kHz clock, so they start over after
// 2^33 / 90000, about 95443.7 s or 26.5 hours.
constexpr double kWrap = 8589934592.0 / 90000.0;

// A stream with a PAT, a keyframe and `fillers` more packets every `step` seconds from `first`.
std::string gopStream(int keyframes, double step, double first = 10.0, int fillers = 3)
{
    std::string ts;
    for (int k = 0; k < keyframes; ++k) {
        // With the default three fillers a round is five packets, 940 bytes, which is where
        // offsets such as 188 * 5 in the scan test come from.
        ts += TsPackets::pat() + TsPackets::video(first + k * step, true);
        for (int f = 0; f < fillers; ++f)
            ts += TsPackets::filler();
    }
    return ts;
}

std::vector<TsKeyframe> scanned(const std::string& path)
{
    // A new index for each call, so nothing scanned earlier can stand in for reading the file.
    TsKeyframeIndex index;
    return index.refresh(path, std::filesystem::file_size(path));
}

// Keyframes for the segment builder without a file behind them. They lie 100 packets apart and the
// first is at byte 1000, so the first segment has to reach back to byte 0 to cover what precedes
// it.
std::vector<TsKeyframe> at(const std::vector<double>& times)
{
    std::vector<TsKeyframe> keyframes;
    for (std::size_t k = 0; k < times.size(); ++k)
        keyframes.push_back({static_cast<std::int64_t>(1000 + k * 18800), times[k]});
    return keyframes;
}

std::vector<double> durations(const HlsSegmentList& list)
{
    // Rounded to milliseconds so that whole lists can be compared exactly; times taken across the
    // clock's wrap are not exact in a double.
    std::vector<double> d;
    for (const auto& s : list.segments)
        d.push_back(std::round(s.durationSecs * 1000) / 1000);
    return d;
}

// The positions of the segments that open a new time line, that is, those flagged to follow a
// discontinuity.
std::vector<std::size_t> breaks(const HlsSegmentList& list)
{
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < list.segments.size(); ++i)
        if (list.segments[i].discontinuity)
            at.push_back(i);
    return at;
}

TEST(HlsPlaylistTest, SegmentsFollowTheKeyframesAndTheirTimeLine)
{
    struct Case {
        std::string name;
        std::vector<double> keyframes;
        std::vector<double> durations;
        int target;
        std::vector<std::size_t> discontinuities;
    };
    const double top = kWrap - 1.0; // one second before the clock wraps
    // Keyframes 2 s apart are gathered into 4 s segments, and the last runs 2 s past its final
    // keyframe: 10 + 2 - 8 = 4. Over a wrap the differences stay 4 s and nothing is flagged. From
    // kWrap - 696 to 100 would be 796 s forward if read as a wrap, so it counts as a break
    // instead. At a break the segment before it also ends 2 s after its last keyframe, and the
    // lone keyframe at 8000 gets 4 s.
    const std::vector<Case> cases = {
        {"every 2 s", {0, 2, 4, 6, 8, 10}, {4, 4, 4}, 5, {}},
        {"every 10 s", {0, 10, 20, 30}, {10, 10, 10, 2}, 11, {}},
        {"the last from its keyframe to the last one plus 2 s", {0, 4, 7}, {4, 5}, 5, {}},
        {"none 3.5 s after the first", {0, 1, 2, 3}, {4}, 5, {}},
        {"a wrap of the clock", {top - 4, top, top + 4 - kWrap, top + 8 - kWrap}, {4, 4, 4, 2}, 5, {}},
        // A reconnect within the hour: the encoder's clock starts again elsewhere.
        {"a step back", {1000, 1004, 1008, 50, 54, 58}, {4, 4, 2, 4, 4, 2}, 5, {3}},
        {"a step back that is no wrap", {kWrap - 700, kWrap - 696, 100, 104}, {4, 2, 4, 2}, 5, {2}},
        {"a jump forward", {0, 4, 8, 500, 504}, {4, 4, 2, 4, 2}, 5, {3}},
        {"a short run between two breaks", {0, 4, 8000, 90, 94}, {4, 2, 4, 4, 2}, 5, {2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file goes on for some time after the last keyframe, so the last segment has to take
        // in that tail to reach the end.
        const std::uint64_t size = 1000 + c.keyframes.size() * 18800 + 5000;
        const HlsSegmentList list = buildHlsSegments(at(c.keyframes), size, "/a/10-00-00.ts");
        EXPECT_EQ(durations(list), c.durations);
        EXPECT_EQ(list.targetDuration, c.target);
        EXPECT_EQ(breaks(list), c.discontinuities);
        // An empty list would pass the loop below without checking a single segment, so it stops
        // here.
        ASSERT_FALSE(list.segments.empty());
        // Byte 0 to the end, without a gap or an overlap.
        std::uint64_t next = 0;
        for (const auto& s : list.segments) {
            EXPECT_EQ(s.offset, next);
            next = s.offset + s.length;
        }
        EXPECT_EQ(next, size);
    }
}

TEST(HlsPlaylistTest, WithoutVideoStructureAnHourIsCutIntoFourSecondChunksOfWholePackets)
{
    // The 77 bytes are the start of a packet that is not complete; no segment may include them.
    const std::uint64_t size = 188 * 100000 + 77;
    const HlsSegmentList hour = buildHlsSegments({}, size, "/a/10-00-00.ts");
    // A name of 10-00-00 leaves 3600 s to the next hour, which makes 900 chunks of 4 s.
    ASSERT_EQ(hour.segments.size(), 900u);
    EXPECT_EQ(hour.targetDuration, 5);
    for (std::size_t i = 0; i + 1 < hour.segments.size(); ++i) {
        // 100000 packets / 900 chunks is 111.1, rounded down to whole packets.
        EXPECT_EQ(hour.segments[i].length, 188u * 111) << i;
        EXPECT_EQ(hour.segments[i].offset, i * 188u * 111) << i;
        EXPECT_EQ(hour.segments[i].durationSecs, 4.0);
    }
    // 900 x 111 packets leave 100 over. The last chunk takes them as well and is 211 packets long,
    // which is why the loop above leaves it out.
    EXPECT_EQ(hour.segments.back().offset + hour.segments.back().length, size - 77);

    // A part hour from its name (10-59-00: 60 s), and a single packet.
    EXPECT_EQ(buildHlsSegments({}, 188 * 1000, "/a/10-59-00.ts").segments.size(), 15u);
    // The only keyframe lies at byte 5000, past the end of a file of 188 bytes, and the result is
    // still one segment of that single packet.
    const HlsSegmentList one = buildHlsSegments({{5000, 1.0}}, 188, "/a/10-00-00.ts");
    ASSERT_EQ(one.segments.size(), 1u);
    EXPECT_EQ(one.segments[0].length, 188u);
}

TEST(HlsPlaylistTest, ThePlaylistPointsEveryEntryAtTheSegmentDownloadWithTheQueryThatNamesTheFile)
{
    HlsSegmentList list;
    // Each entry is offset, length, duration and whether a discontinuity comes before it. The
    // second starts at 376, where the first ends.
    list.segments = {{0, 376, 4.0, false}, {376, 188, 2.5, true}};
    list.targetDuration = 5;
    // The query is already escaped (%2F for the slash) and has to come out unchanged; escaping it
    // again would name another file.
    const std::string query = "channel=ch1&segment=2026-01-05%2F10-00-00.ts";
    // A byte range is written as length@offset, the reverse of the order in the struct, and the
    // discontinuity tag stands ahead of the entry it belongs to.
    EXPECT_EQ(hlsPlaylistText(list, query), "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:5\n"
                                            "#EXT-X-MEDIA-SEQUENCE:0\n"
                                            "#EXTINF:4.000,\n#EXT-X-BYTERANGE:376@0\n/api/audio/segment?" +
                                                query +
                                                "\n#EXT-X-DISCONTINUITY\n"
                                                "#EXTINF:2.500,\n#EXT-X-BYTERANGE:188@376\n/api/audio/segment?" +
                                                query + "\n#EXT-X-ENDLIST\n");
    // A file still being recorded: a player is to poll for more, and the last segment, which
    // ends where the file ends now, is not offered until it is complete.
    EXPECT_EQ(hlsPlaylistText(list, query, true), "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:5\n"
                                                  "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:EVENT\n"
                                                  "#EXTINF:4.000,\n#EXT-X-BYTERANGE:376@0\n/api/audio/segment?" +
                                                      query + "\n");
}

TEST(HlsPlaylistTest, TheScanFindsKeyframesAtTheirPatOrTheirOwnPacket)
{
    kit::TempDir dir;
    struct Case {
        std::string name;
        std::string stream;
        std::vector<std::int64_t> offsets;
        std::vector<double> times;
    };
    const std::string f = TsPackets::filler();
    // The last argument of video() is the slice type: 5 and 7 count as keyframes without the flag,
    // 1 does not. A keyframe's offset is that of the PAT before it, or its own packet where no
    // unused PAT precedes. 0x47 is the sync byte, so the junk row checks that such a byte alone is
    // not taken for a packet; its second keyframe lies after 3 bytes, five packets and 150 bytes
    // of junk.
    const std::vector<Case> cases = {
        {"random access flags after PATs", gopStream(3, 2.0), {0, 188 * 5, 188 * 10}, {10, 12, 14}},
        {"an IDR slice and a parameter set, no flag",
         f + TsPackets::video(1, false, 5) + f + TsPackets::video(2, false, 1) + TsPackets::video(3, false, 7),
         {188, 188 * 4},
         {1, 3}},
        {"two keyframes after one PAT keep the first",
         TsPackets::pat() + TsPackets::video(1, true) + TsPackets::video(2, true) + TsPackets::pat() +
             TsPackets::video(3, true),
         {0, 188 * 3},
         {1, 3}},
        {"junk before and between packets, a lone 0x47 in it",
         std::string("\x01\x47\x02", 3) + gopStream(1, 0, 5) + std::string(100, '\x47') + std::string(50, 'x') +
             gopStream(1, 0, 9),
         {3, 3 + 188 * 5 + 150},
         {5, 9}},
        {"a clock near its top", TsPackets::pat() + TsPackets::video(kWrap - 0.5, true), {0}, {kWrap - 0.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's name becomes the file name, so it must not hold characters a path cannot
        // carry.
        const std::string path = dir.write(c.name + ".ts", c.stream);
        const auto keyframes = scanned(path);
        std::vector<std::int64_t> offsets;
        std::vector<double> times;
        for (const auto& k : keyframes) {
            offsets.push_back(k.offset);
            times.push_back(k.ptsSecs);
        }
        EXPECT_EQ(offsets, c.offsets);
        ASSERT_EQ(times.size(), c.times.size());
        // A tick of the 90 kHz clock is about 0.000011 s, so this allows for the rounding to ticks
        // and little more.
        for (std::size_t i = 0; i < times.size(); ++i)
            EXPECT_NEAR(times[i], c.times[i], 1e-4);
    }
}

// A copy cut at some byte (a video export's start) begins where a decoder shows its first
// pictures, found by looking back from the cut alone, as far as the keyframe interval takes.
TEST(HlsPlaylistTest, ACutBeginsAtTheKeyframeAtOrBeforeIt)
{
    kit::TempDir dir;
    const auto fillers = [](std::size_t count) {
        std::string s;
        for (std::size_t i = 0; i < count; ++i)
            s += TsPackets::filler();
        return s;
    };
    const std::string key = TsPackets::pat() + TsPackets::video(1, true); // starts at its PAT
    const std::string picture = TsPackets::video(2, false);
    // 16732 packets, just under 3 MiB. With the key's two packets and the picture the cut lies
    // 3146180 bytes in, so the keyframe is more than 3 MiB behind it.
    const std::size_t beyondFirstLook = 3 * 1024 * 1024 / 188;
    struct Case {
        const char* name;
        std::string stream;
        std::uint64_t cut;
        std::uint64_t start;
    };
    // The start can lie before or after the cut. At packet 10 the search goes back to the keyframe
    // at 0. With a picture that cannot be decoded ahead of the first keyframe it goes forward,
    // from 0 to packet 6. Tables alone do no harm, so there the cut stays at 0, and a stream
    // without video keeps its cut as given.
    const Case cases[] = {
        {"between two keyframes", key + fillers(5) + picture + fillers(5) + key + fillers(5), 188 * 10, 0},
        {"on a keyframe's PAT", key + fillers(5) + key + fillers(5), 188 * 7, 188 * 7},
        {"a keyframe interval longer than the first look back", key + fillers(beyondFirstLook) + picture + fillers(5),
         188 * (beyondFirstLook + 3), 0},
        {"pictures before the file's first keyframe", picture + fillers(5) + key + fillers(5), 0, 188 * 6},
        {"only tables before the file's first keyframe", TsPackets::pat() + fillers(2) + key + fillers(5), 0, 0},
        {"no video at all", fillers(20), 188 * 10, 188 * 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write(std::string(c.name) + ".ts", c.stream);
        EXPECT_EQ(TsKeyframeIndex::decodableStart(path, c.stream.size(), c.cut), c.start);
    }
}

TEST(HlsPlaylistTest, AGrowingFileIsReadOnlyWhereItGrewAndATruncatedOneAgainFromTheStart)
{
    kit::TempDir dir;
    const std::string path = dir.file("10-00-00.ts");
    TsKeyframeIndex index;
    const std::string first = gopStream(3, 2.0);
    // Half a packet at the end: the writer is in the middle of it.
    kit::writeFile(path, first + TsPackets::pat().substr(0, 90));
    EXPECT_EQ(index.refresh(path, first.size() + 90).size(), 3u);

    // Scanned bytes are not read again: mark the old keyframes as plain packets and grow.
    std::string grown = std::string(first.size(), '\0') + gopStream(2, 2.0, 16);
    // Turns the 15 packets already scanned into plain ones. Reading them again would leave two
    // keyframes instead of the five expected below.
    for (std::size_t p = 0; p < first.size(); p += 188)
        grown.replace(p, 188, TsPackets::filler());
    kit::writeFile(path, grown);
    const auto keyframes = index.refresh(path, grown.size());
    ASSERT_EQ(keyframes.size(), 5u);
    // The new keyframe begins where the half packet stood, so the scan has to resume at that
    // packet's start and not at the former end of the file.
    EXPECT_EQ(keyframes[3].offset, static_cast<std::int64_t>(first.size()));
    EXPECT_NEAR(keyframes[4].ptsSecs, 18.0, 1e-4);

    // Shorter than what was scanned: only what the new file holds.
    kit::writeFile(path, gopStream(1, 0, 40));
    // 940 bytes are fewer than were scanned before, which tells the index that the file is another
    // one; the five old keyframes must not survive.
    const auto rebuilt = index.refresh(path, 188 * 5);
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_NEAR(rebuilt[0].ptsSecs, 40.0, 1e-4);
}

TEST(HlsPlaylistTest, TheIndexKeepsTheThirtyTwoFilesUsedLast)
{
    kit::TempDir dir;
    TsKeyframeIndex index;
    const std::string stream = gopStream(2, 4.0);
    std::vector<std::string> paths;
    for (int i = 0; i < 34; ++i)
        paths.push_back(dir.write("f" + std::to_string(i) + ".ts", stream));
    // Every call goes through the one shared index and counts as a use of that file, so the order
    // of the calls below decides which file is dropped.
    const auto refresh = [&](int i) { return index.refresh(paths[i], stream.size()); };
    refresh(0);
    refresh(1);
    // Both files lose their keyframes on disk; only a fresh scan sees that.
    std::string plain;
    // Filled to the same length as the original, so the size passed to refresh gives no hint of
    // the change.
    while (plain.size() < stream.size())
        plain += TsPackets::filler();
    kit::writeFile(paths[0], plain);
    kit::writeFile(paths[1], plain);
    refresh(1); // used again: newer than 0
    for (int i = 2; i < 33; ++i)
        refresh(i);
    // After the loop the index holds files 1 to 32, and 1 is the one used longest ago. It has to
    // be asked for before 0: adding 0 first would drop 1, and both would come back empty.
    EXPECT_EQ(refresh(1).size(), 2u) << "still indexed";
    EXPECT_TRUE(refresh(0).empty()) << "dropped, so scanned again";
}

} // namespace
