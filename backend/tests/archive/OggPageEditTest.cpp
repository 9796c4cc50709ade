// The edits of Ogg pages at the joins of a span export, on hand-made pages: the rest of a
// packet begun elsewhere and the beginning of one finished elsewhere are taken off, the
// granule position follows what is left, the end-of-stream flag is set only where asked, and
// every page comes out with the stream's serial, the next sequence number and a checksum.
#include "archive/OggPage.h"
#include "kit/TempDir.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// A page of the given segment lengths (bodies filled with the segment's index), continued
// or not, with the granule position and serial 7.
std::string page(const std::vector<int>& segments, bool continued, std::int64_t granule, bool endOfStream = false)
{
    std::string p = "OggS";
    p += '\0';
    // Bit 0x01 says the page begins with the rest of a packet, 0x04 that it ends the stream.
    p += static_cast<char>((continued ? 0x01 : 0) | (endOfStream ? 0x04 : 0));
    for (int i = 0; i < 8; ++i)
        p += static_cast<char>(static_cast<std::uint64_t>(granule) >> (8 * i));
    // The length is given because the literal holds zero bytes, at which a plain C string would
    // end. Serial 7 differs from the writer's 99, so a serial left unchanged shows.
    p += std::string("\x07\0\0\0", 4);
    // Both fields stay zero, so the values found in the result come from the writer.
    p += std::string(8, '\0'); // sequence and checksum
    p += static_cast<char>(segments.size());
    // One byte each, so a length is at most 255. In Ogg 255 means the packet goes on in the next
    // segment and anything less ends it, which is the rule the table below is built on.
    for (int length : segments)
        p += static_cast<char>(length);
    // A letter of its own for each segment shows in the result which of them were kept.
    for (std::size_t i = 0; i < segments.size(); ++i)
        p += std::string(static_cast<std::size_t>(segments[i]), static_cast<char>('a' + i));
    return p;
}

struct Written {
    OggPageOutcome outcome;
    std::string bytes;
};

Written edit(const std::string& original, OggPageEdit how, bool endOfStream = false, std::uint32_t sequence = 3)
{
    // Locals are destroyed in reverse order, so the file object is gone before the directory it
    // was opened in.
    kit::TempDir tmp;
    const std::string path = tmp.file("page.ogg");
    kit::writeFile(path, original);
    platform::ReadOnlyFile file(path);
    OggPageReader reader(file, original.size());
    OggPageRef ref;
    // An EXPECT, because a googletest ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(reader.pageAt(0, ref));
    std::ostringstream out;
    OggPageWriter writer {out, 99u, sequence};
    // The page's own granule position goes in unchanged, so a -1 in the result was set by
    // writeOggPage.
    const OggPageOutcome outcome = writeOggPage(reader, writer, ref, ref.granule, endOfStream, how);
    return {outcome, out.str()};
}

std::vector<int> segmentsOf(const std::string& p)
{
    std::vector<int> lengths;
    // Without the cast a length of 255 would read as -1 where char is signed.
    for (int i = 0; i < static_cast<unsigned char>(p[26]); ++i)
        lengths.push_back(static_cast<unsigned char>(p[27 + i]));
    return lengths;
}

std::int64_t granuleOf(const std::string& p)
{
    std::uint64_t v = 0;
    // The lowest byte comes first in the page, so it is read from the highest down; eight bytes of
    // 0xFF come out as -1.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[6 + i]);
    return static_cast<std::int64_t>(v);
}

std::uint32_t u32(const std::string& p, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[at + static_cast<std::size_t>(i)]);
    return v;
}

TEST(OggPageEditTest, TheJoinsTakeOffWhatBelongsToPagesNotWritten)
{
    struct Case {
        const char* what;
        std::vector<int> segments;
        bool continued;
        OggPageEdit how;
        OggPageOutcome outcome;
        std::vector<int> left;
        std::int64_t granule; // -1: no packet ends on what is left
        std::string body;
    };
    // In {255, 10, 20} the rest of the earlier packet is 255 + 10, since 10 is the first length
    // under 255, and only 20 stays. In {255, 5, 7, 255, 255} the first two and the last two go and
    // 7 is left. After {255, 5, 255} loses its start, the 255 left ends no packet, so the granule
    // becomes -1. A continued page of 255s alone is StillOpen: the packet to be dropped runs on
    // into the next page.
    const Case cases[] = {
        {"no edit keeps it all", {255, 10, 20}, true, {}, OggPageOutcome::Written, {255, 10, 20}, 5000,
         std::string(255, 'a') + std::string(10, 'b') + std::string(20, 'c')},
        {"the rest of a packet begun before", {255, 10, 20}, true, {true, false}, OggPageOutcome::Written, {20}, 5000,
         std::string(20, 'c')},
        {"a page not continued keeps its start", {10, 20}, false, {true, false}, OggPageOutcome::Written, {10, 20}, 5000,
         std::string(10, 'a') + std::string(20, 'b')},
        {"the beginning of a packet finished after", {10, 20, 255}, false, {false, true}, OggPageOutcome::Written,
         {10, 20}, 5000, std::string(10, 'a') + std::string(20, 'b')},
        {"both ends, one packet between", {255, 5, 7, 255, 255}, true, {true, true}, OggPageOutcome::Written, {7}, 5000,
         std::string(7, 'c')},
        {"the only packet ending here was the rest", {255, 5, 255}, true, {true, false}, OggPageOutcome::Written, {255},
         -1, std::string(255, 'c')},
        {"a packet going on past the page", {255, 255}, true, {true, false}, OggPageOutcome::StillOpen, {}, 0, ""},
        {"nothing but an unfinished packet", {255, 255}, false, {false, true}, OggPageOutcome::Empty, {}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Written w = edit(page(c.segments, c.continued, 5000), c.how);
        ASSERT_EQ(w.outcome, c.outcome);
        if (c.outcome != OggPageOutcome::Written) {
            // Where nothing is left the writer puts out no bytes at all, not even an empty page.
            EXPECT_TRUE(w.bytes.empty());
            continue;
        }
        EXPECT_EQ(segmentsOf(w.bytes), c.left);
        // The body follows 27 fixed bytes and one length byte for each segment that is left.
        EXPECT_EQ(w.bytes.substr(27 + c.left.size()), c.body);
        EXPECT_EQ(granuleOf(w.bytes), c.granule);
        // Once the rest of the earlier packet is gone the flag has to go too, or a reader would
        // join the first packet to one that is not there.
        EXPECT_EQ((w.bytes[5] & 0x01) != 0, c.continued && !c.how.dropContinued);
        EXPECT_EQ(u32(w.bytes, 14), 99u) << "the stream's serial";
        EXPECT_EQ(u32(w.bytes, 18), 3u) << "the writer's sequence number";
        std::string zeroed = w.bytes;
        // An Ogg checksum is taken over the page with its own four bytes set to zero, so they are
        // cleared before it is computed again.
        zeroed.replace(22, 4, std::string(4, '\0'));
        EXPECT_EQ(u32(w.bytes, 22), oggCrc32(reinterpret_cast<const std::uint8_t*>(zeroed.data()), zeroed.size()));
    }
}

TEST(OggPageEditTest, TheEndOfStreamFlagStandsOnlyWhereAsked)
{
    // The flag is decided by the argument alone: it is removed from a page that had it and, in the
    // next check, set on one that did not.
    EXPECT_EQ(edit(page({10}, false, 100, true), {}, false).bytes[5] & 0x04, 0) << "a file's last page in the middle";
    EXPECT_EQ(edit(page({10}, false, 100, false), {}, true).bytes[5] & 0x04, 0x04);
}

} // namespace
