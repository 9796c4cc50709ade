// Classification of single datagrams and the RTP loss count, without sockets.
#include "kit/DatagramSender.h"
#include "streams/DatagramPayload.h"
#include "streams/TimestampMender.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Feeds hand-built datagrams to classifyDatagram, lists of sequence numbers to trackRtpSequence
// and a series of packet times to TimestampMender, and compares the results with table rows. The
// datagrams come from classifyCases, which sets the fields of the kit's RtpDatagram and takes its
// bytes(), in places cutting or patching them afterwards. The last two tests carry state from one
// input to the next, so the order of their inputs is part of what they check.
struct ClassifyCase {
    const char* name;
    std::string datagram;
    bool transportStream;
    size_t offset;
    size_t length;
    int payloadType;
};

// The sequence 77 must match the number ClassifiesEveryKindOfDatagram expects of the RTP rows. The
// payload type stays at the kit's default, which the refused rows expect back as 33.
kit::RtpDatagram rtp(const std::string& payload)
{
    kit::RtpDatagram d;
    d.payload = payload;
    d.sequence = 77;
    return d;
}

std::vector<ClassifyCase> classifyCases()
{
    const std::string seven = kit::tsPackets(7);
    std::vector<ClassifyCase> cases;
    cases.push_back({"raw 1316 bytes", seven, true, 0, 1316, -1});

    kit::RtpDatagram plain = rtp(seven);
    cases.push_back({"RTP, no CSRC", plain.bytes(), true, 12, 1316, -1});

    // Each CSRC takes 4 bytes, so the payload starts at 12 + 2 * 4 = 20.
    kit::RtpDatagram csrc = rtp(seven);
    csrc.csrcCount = 2;
    cases.push_back({"RTP with 2 CSRCs", csrc.bytes(), true, 20, 1316, -1});

    // An extension is a 4-byte header plus its length in 32-bit words: 12 + 4 + 1 * 4 = 20.
    kit::RtpDatagram extension = rtp(seven);
    extension.extensionWords = 1;
    cases.push_back({"RTP with an extension of length 1", extension.bytes(), true, 20, 1316, -1});

    // Padding follows the payload, so the offset stays 12 and the length must come out as 1316,
    // not 1320.
    kit::RtpDatagram padded = rtp(seven);
    padded.paddingCount = 4;
    cases.push_back({"RTP with 4 bytes of padding", padded.bytes(), true, 12, 1316, -1});

    // An RTP padding count includes its own byte, so 0 is invalid and the datagram is refused
    // despite its seven whole packets.
    kit::RtpDatagram zeroPadding = rtp(seven);
    zeroPadding.paddingCount = 0;
    cases.push_back({"padding count 0", zeroPadding.bytes(), false, 0, 0, 33});

    // Starts as 12 + 188 + 1 = 201 bytes. A count of 195 in the last byte would leave 6 bytes,
    // fewer than the fixed header.
    kit::RtpDatagram intoHeader = rtp(kit::tsPackets(1));
    intoHeader.paddingCount = 1;
    std::string reaching = intoHeader.bytes();
    reaching.back() = static_cast<char>(195); // 12 + 195 > 201 bytes
    cases.push_back({"padding reaching into the header", reaching, false, 0, 0, 33});

    kit::RtpDatagram allPadding = rtp(kit::tsPackets(1));
    allPadding.paddingCount = 188 + 1;
    std::string emptied = allPadding.bytes();
    emptied.resize(12 + 188); // the padding count now covers the whole payload
    emptied.back() = static_cast<char>(188);
    cases.push_back({"padding covering the whole payload", emptied, false, 0, 0, 33});

    kit::RtpDatagram csrcPastEnd = rtp("");
    csrcPastEnd.csrcCount = 15; // 72 bytes of header in a 20-byte datagram
    csrcPastEnd.truncateTo = 20;
    cases.push_back({"CSRC list past the end", csrcPastEnd.bytes(), false, 0, 0, 33});

    kit::RtpDatagram extensionPastEnd = rtp("");
    extensionPastEnd.extensionWords = 1000; // claims 4000 bytes
    extensionPastEnd.truncateTo = 40;
    cases.push_back({"extension past the end", extensionPastEnd.bytes(), false, 0, 0, 33});

    // 15 bytes leave 3 after the fixed header, one short of the 4-byte extension header.
    kit::RtpDatagram extensionWordMissing = rtp("");
    extensionWordMissing.extensionWords = 0;
    extensionWordMissing.truncateTo = 15; // the length word itself is cut
    cases.push_back({"extension header cut short", extensionWordMissing.bytes(), false, 0, 0, 33});

    kit::RtpDatagram headerOnly = rtp("");
    cases.push_back({"RTP without payload", headerOnly.bytes(), false, 0, 0, 33});

    // The explicit length keeps the zero bytes, which would otherwise end the string. The type 33
    // is readable in the second byte, yet -1 is expected because the fixed header is incomplete.
    cases.push_back({"under 12 bytes", std::string("\x80\x21\x00\x01\x00", 5), false, 0, 0, -1});

    kit::RtpDatagram version1 = rtp(seven);
    version1.version = 1;
    cases.push_back({"RTP version 1", version1.bytes(), false, 0, 0, -1});

    kit::RtpDatagram bareAudio = rtp(std::string(160, '\x55'));
    bareAudio.payloadType = 96;
    cases.push_back({"payload type 96, bare audio", bareAudio.bytes(), false, 0, 0, 96});
    return cases;
}

TEST(DatagramPayloadTest, ClassifiesEveryKindOfDatagram)
{
    for (const ClassifyCase& c : classifyCases()) {
        const auto* data = reinterpret_cast<const uint8_t*>(c.datagram.data());
        const DatagramPayload p = classifyDatagram(data, c.datagram.size());
        EXPECT_EQ(p.transportStream, c.transportStream) << c.name;
        // A row's payloadType is compared only when the datagram is refused, its offset and length
        // only when it is accepted.
        if (c.transportStream) {
            EXPECT_EQ(p.offset, c.offset) << c.name;
            EXPECT_EQ(p.length, c.length) << c.name;
            // Asserted because the next check reads at p.offset, which must not lie past the
            // datagram.
            ASSERT_LE(p.offset + p.length, c.datagram.size()) << c.name;
            EXPECT_EQ(data[p.offset], 0x47) << c.name;
            // Offset 0 means a raw datagram without a sequence number, since an RTP header takes
            // at least 12 bytes.
            EXPECT_EQ(p.sequence, p.offset == 0 ? -1 : 77) << c.name;
        } else {
            EXPECT_EQ(p.payloadType, c.payloadType) << c.name;
        }
    }
}

TEST(DatagramPayloadTest, CountsLostRtpPacketsModulo65536)
{
    struct SequenceCase {
        const char* name;
        std::vector<uint16_t> sequences;
        uint64_t lost;
        int32_t last;
    };
    const SequenceCase cases[] = {
        {"10, 11, 14", {10, 11, 14}, 2, 14},
        {"65535 then 0 wraps", {65535, 0}, 0, 0},
        {"65534 then 1 wraps past two", {65534, 1}, 2, 1},
        {"a late 12 after 14", {10, 11, 14, 12}, 2, 14},
        {"a repeated packet", {5, 5, 6}, 0, 6},
        {"a jump just under half the range is newer", {0, 32767}, 32766, 32767},
        {"a jump past half the range is older", {0, 40000}, 0, 0},
    };
    for (const SequenceCase& c : cases) {
        // -1 stands for no packet seen yet, so the first number of a row counts no loss.
        int32_t last = -1;
        uint64_t lost = 0;
        for (uint16_t s : c.sequences)
            lost += trackRtpSequence(last, s);
        EXPECT_EQ(lost, c.lost) << c.name;
        EXPECT_EQ(last, c.last) << c.name;
    }
}

TEST(TimestampMenderTest, ShiftsPacketsAfterAStepBackForward)
{
    // Must differ from the real times in the table. A marker shifted by mistake would show as -999
    // + 91000 = 90001.
    constexpr int64_t kNone = -999;
    struct Packet {
        int64_t dts, pts, duration;
        int64_t wantDts, wantPts;
    };
    const Packet packets[] = {
        {0, 0, 1000, 0, 0},
        {1000, 1500, 1000, 1000, 1500},
        {2000, 2500, 1000, 2000, 2500},
        // The first RTCP report: a second back. The stream goes on after 2000.
        {-88000, -87500, 1000, 3000, 3500},
        {-87000, -86500, 1000, 4000, 4500},
        {kNone, kNone, 1000, kNone, kNone}, // no timestamp: left alone
        {-86000, kNone, 0, 5000, kNone},
        // An equal timestamp is a step back too, taken with the last step when no duration.
        {-86000, -86000, 0, 6000, 6000},
    };
    // One mender takes all rows, as the shift is kept between packets. At -88000 the stream should
    // go on at 2000 + 1000 = 3000, a shift of 91000, which also turns the pts -87500 into 3500.
    TimestampMender mender;
    for (const Packet& p : packets) {
        int64_t dts = p.dts;
        int64_t pts = p.pts;
        mender.mend(dts, pts, p.duration, kNone);
        EXPECT_EQ(dts, p.wantDts) << "dts " << p.dts;
        EXPECT_EQ(pts, p.wantPts) << "dts " << p.dts;
    }
}

} // namespace
