// The one rule for where a transport-stream packet starts, which the recorders, the archive
// and the web port share: a sync byte counts only when the packets after it confirm it.
#include "core/TsPacket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tspacket::PastEnd;

// `junk` bytes of 0x01, then `packets` packets whose every byte but the sync byte is 0x01,
// then `tail` bytes of a packet cut off; `stray` puts lone sync bytes into the junk.
std::vector<std::uint8_t> stream(std::size_t junk, std::size_t packets, std::size_t tail = 0,
                                 std::vector<std::size_t> stray = {})
{
    std::vector<std::uint8_t> bytes(junk + packets * tspacket::size + tail, 0x01);
    for (std::size_t p = 0; p < packets + (tail ? 1 : 0); ++p)
        bytes[junk + p * tspacket::size] = tspacket::syncByte;
    for (std::size_t at : stray)
        bytes[at] = tspacket::syncByte;
    return bytes;
}

TEST(TsPacketTest, APacketStartsWhereTheNextPacketsConfirmIt)
{
    constexpr std::size_t none = ~std::size_t(0);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::size_t following;
        PastEnd pastEnd;
        std::size_t start; // none: the length
    };
    const Case cases[] = {
        {"packets from the first byte", stream(0, 3), 1, PastEnd::Refutes, 0},
        {"junk before the packets", stream(5, 3), 1, PastEnd::Refutes, 5},
        {"a lone sync byte in the junk is passed over", stream(7, 3, 0, {2}), 1, PastEnd::Refutes, 7},
        {"no sync byte at all", std::vector<std::uint8_t>(400, 0x01), 1, PastEnd::Refutes, none},
        {"one packet: nothing confirms it while more may follow", stream(3, 1), 1, PastEnd::Refutes, none},
        {"one packet that ends with the bytes", stream(3, 1), 1, PastEnd::Ends, 3},
        {"a packet cut off by the end is not whole", stream(3, 0, 100), 1, PastEnd::Ends, none},
        {"a packet cut off by the end may yet be confirmed", stream(3, 0, 100), 1, PastEnd::Confirms, 3},
        {"a stray sync byte near the end may yet be confirmed", stream(300, 0, 0, {250}), 1, PastEnd::Confirms, 250},
        {"four in a row, the fourth not here yet", stream(6, 3), 3, PastEnd::Refutes, none},
        {"four in a row, the fourth still to come", stream(6, 3), 3, PastEnd::Confirms, 6},
        {"four in a row broken by junk", [] {
             auto b = stream(0, 7);
             b[2 * tspacket::size] = 0x01;
             return b;
         }(), 3, PastEnd::Refutes, 3 * tspacket::size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t expected = c.start == none ? c.bytes.size() : c.start;
        EXPECT_EQ(tspacket::findStart(c.bytes.data(), c.bytes.size(), 0, c.following, c.pastEnd), expected);
        if (c.start != none) {
            EXPECT_TRUE(tspacket::startsAt(c.bytes.data(), c.bytes.size(), c.start, c.following, c.pastEnd));
        }
    }
}

TEST(TsPacketTest, TheSearchBeginsWhereItIsAskedTo)
{
    const auto bytes = stream(0, 4);
    EXPECT_EQ(tspacket::findStart(bytes.data(), bytes.size(), 1), tspacket::size);
    EXPECT_EQ(tspacket::findStart(bytes.data(), bytes.size(), bytes.size()), bytes.size());
    EXPECT_FALSE(tspacket::startsAt(bytes.data(), bytes.size(), bytes.size(), 1, PastEnd::Confirms))
        << "nothing starts past the end";
}

} // namespace
