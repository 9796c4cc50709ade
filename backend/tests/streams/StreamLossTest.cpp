// What a stream lost, as the decoder counts it: transport-stream packets missing by their
// continuity counters in bytes cut anywhere, and the trailing minute the channel shows.
#include "streams/LossWindow.h"
#include "streams/TsContinuity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// One packet of `pid` with counter `cc`; `payload` false makes it an adaptation field only,
// `discontinuity` sets the adaptation field's flag.
std::string packet(unsigned pid, unsigned cc, bool payload = true, bool discontinuity = false)
{
    std::string p(188, '\xAA');
    p[0] = 0x47;
    p[1] = static_cast<char>((pid >> 8) & 0x1F);
    p[2] = static_cast<char>(pid & 0xFF);
    const bool adaptation = !payload || discontinuity;
    p[3] = static_cast<char>(((adaptation ? 2 : 0) | (payload ? 1 : 0)) << 4 | (cc & 0x0F));
    if (adaptation) {
        p[4] = static_cast<char>(payload ? 1 : 183);
        p[5] = static_cast<char>(discontinuity ? 0x80 : 0x00);
    }
    return p;
}

// Counters of one packet id from `first`, each packet listed by its counter.
std::string run(unsigned pid, const std::vector<unsigned>& counters)
{
    std::string bytes;
    for (unsigned cc : counters)
        bytes += packet(pid, cc);
    return bytes;
}

std::uint64_t feedInPieces(TsContinuity& ts, const std::string& bytes, std::size_t piece)
{
    std::uint64_t missing = 0;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::string part = bytes.substr(at, piece);
        missing += ts.feed(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
    }
    return missing;
}

TEST(StreamLossTest, ContinuityCountersGiveThePacketsMissingWhereverTheBytesAreCut)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::uint64_t missing;
    };
    const std::string clean = run(0x100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1});
    const Case cases[] = {
        {"a clean run, wrapping at 16", clean, 0},
        {"three missing", run(0x100, {0, 1, 2, 3, 7, 8, 9, 10}), 3},
        {"missing across the wrap", run(0x100, {0, 1, 2, 3, 14, 15, 1, 2}), 10 + 1},
        {"one repeat is allowed", run(0x100, {0, 1, 2, 3, 3, 4, 5, 6}), 0},
        {"two ids, each counted", run(0x100, {0, 1, 2, 3}) + run(0x101, {5, 6, 7, 8}) + run(0x100, {6})
             + run(0x101, {9}),
         2},
        {"no payload: the counter stays",
         run(0x100, {0, 1, 2, 3}) + packet(0x100, 3, false) + run(0x100, {4, 5}), 0},
        {"a signalled discontinuity starts afresh",
         run(0x100, {0, 1, 2, 3}) + packet(0x100, 9, true, true) + run(0x100, {10, 11}), 0},
        {"null packets never count", run(0x1FFF, {0, 0, 7, 3}) + run(0x100, {0, 1, 2, 3}), 0},
        {"garbage before the packets", std::string(1000, '\x47') + std::string(77, '\x13') + run(0x100, {0, 1, 2, 3, 5, 6}),
         1},
        {"plain audio bytes never lock", std::string(50000, '\xFF'), 0},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {c.bytes.size(), std::size_t{1316}, std::size_t{100}, std::size_t{7}}) {
            TsContinuity ts;
            EXPECT_EQ(feedInPieces(ts, c.bytes, piece), c.missing) << c.what << ", in pieces of " << piece;
        }
    }
}

TEST(StreamLossTest, LosingTheSyncForgetsTheCountersSoANewStreamCountsNothing)
{
    TsContinuity ts;
    const std::string first = run(0x100, {0, 1, 2, 3, 4});
    // The next connection begins in the middle of a packet and with other counters.
    const std::string second = run(0x100, {11, 12, 13, 14, 15}).substr(50) + run(0x100, {0, 1, 2, 3});
    EXPECT_EQ(feedInPieces(ts, first, 188), 0u);
    EXPECT_EQ(feedInPieces(ts, second, 500), 0u);
    EXPECT_EQ(feedInPieces(ts, run(0x100, {4, 6}), 188), 1u);
}

TEST(StreamLossTest, TheWindowHoldsWhatCameInTheLastMinuteOnly)
{
    LossWindow window;
    window.add(5, 1'000);
    window.add(0, 2'000);
    window.add(3, 30'500);
    window.add(2, 30'900); // the same second
    EXPECT_EQ(window.total(30'999), 10u);
    EXPECT_EQ(window.total(61'999), 10u); // part of the first second still lies within the minute
    EXPECT_EQ(window.total(62'000), 5u);
    EXPECT_EQ(window.total(91'000), 0u);
    window.add(1, 91'000);
    EXPECT_EQ(window.total(91'000), 1u);
    window.clear();
    EXPECT_EQ(window.total(91'000), 0u);
}

} // namespace
