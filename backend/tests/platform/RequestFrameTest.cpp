// Where a request ends and whether it can be read only one way, fed whole and byte by byte.
#include "platform/RequestFrame.h"

#include <gtest/gtest.h>

namespace {

using Part = platform::RequestFrame::Part;

// Sent right behind each request of the table, so that a frame which reads too far takes bytes
// that belong to the next one.
const std::string kNext = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";

// The part and the problem are separate answers. A fault in the head still leaves an end to find,
// so those cases are Done with a problem; a fault in the chunks leaves the end unknown, so those
// are Broken.
TEST(RequestFrameTest, FramingTable)
{
    // get and post stop before the blank line so that a case can add its own fields; chunked
    // already has the blank line, and its cases add only the body.
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n";
    const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string request; // followed by kNext, which must not be taken once it is Done
        Part part;
        const char* problem;
    };
    // A faulty head ends at its blank line and no body is read for it: with lengths 1 and 2 both
    // given, neither byte is taken from what follows. The NUL case passes its length, 15, because
    // a string built from the bare literal would stop at the NUL, after "X-Evil: a". Eight digits
    // are the longest chunk size accepted, leading zeros included, so "00000002" means 2.
    const Case cases[] = {
        {"a plain GET", get + "\r\n", Part::Done, ""},
        {"blank lines before it", "\r\n\r\n" + get + "\r\n", Part::Done, ""},
        {"a body by length", post + "Content-Length: 5\r\n\r\nhello", Part::Done, ""},
        {"chunks, an extension and 8 digits", chunked + "5;name=value\r\nhello\r\n00000002\r\n!!\r\n0\r\n\r\n",
         Part::Done, ""},
        {"the name of a field in any case", post + "content-length: 2\r\n\r\nab", Part::Done, ""},
        {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", Part::Done, "Bare LF in the request head"},
        {"a bare CR", "GET / HTTP/1.1\r\nHost: x\rX-Evil: 1\r\n\r\n", Part::Done, "Bare CR in the request head"},
        {"a folded line", get + "X-A: 1\r\n  continued\r\n\r\n", Part::Done, "Folded header line"},
        {"a method that is no token", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", Part::Done, "Invalid request method"},
        {"two spaces", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", Part::Done, "Invalid request line"},
        {"no version", "GET /\r\nHost: x\r\n\r\n", Part::Done, "Invalid request line"},
        {"a version that is none", "GET / HTTP/one\r\nHost: x\r\n\r\n", Part::Done, "Invalid request line"},
        {"a space before the colon", get + "Content-Length : 5\r\n\r\n", Part::Done, "Invalid header line"},
        {"a line without colon", get + "junk\r\n\r\n", Part::Done, "Invalid header line"},
        {"NUL in a value", get + std::string("X-Evil: a\0b\r\n\r\n", 15), Part::Done,
         "Control character in a header value"},
        {"two lengths", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", Part::Done,
         "Duplicate Content-Length header"},
        {"a length and chunks", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", Part::Done,
         "Content-Length together with Transfer-Encoding"},
        {"a signed length", post + "Content-Length: +3\r\n\r\n", Part::Done, "Invalid Content-Length"},
        {"another coding", post + "Transfer-Encoding: gzip\r\n\r\n", Part::Done, "Unsupported Transfer-Encoding"},
        {"a chunk size past 8 digits", chunked + "10000000000000002\r\nab\r\n0\r\n\r\n", Part::Broken,
         "Invalid chunk size"},
        {"a 22-digit chunk size", chunked + "1234567890123456789012\r\nab\r\n0\r\n\r\n", Part::Broken,
         "Invalid chunk size"},
        {"a negative chunk size", chunked + "-2\r\nab\r\n0\r\n\r\n", Part::Broken, "Invalid chunk size"},
        {"a chunk size before a space", chunked + "2 \r\nab\r\n0\r\n\r\n", Part::Broken, "Invalid chunk size"},
        {"a chunk longer than its size", chunked + "2\r\nabc\r\n0\r\n\r\n", Part::Broken,
         "Chunk data is not followed by CR LF"},
        {"a size line with a bare LF", chunked + "2\nab\r\n0\r\n\r\n", Part::Broken, "Invalid chunk size"},
        {"trailer fields", chunked + "2\r\nab\r\n0\r\nX-Trailer: 1\r\n\r\n", Part::Broken,
         "Trailer fields after a chunked body are not accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.request + kNext;
        platform::RequestFrame whole(32768);
        // feed returns how many bytes it took, which is fewer than it was given once the frame is
        // Done or Broken.
        const std::size_t taken = whole.feed(bytes.data(), bytes.size());
        platform::RequestFrame byByte(32768);
        std::size_t takenByByte = 0;
        // The loop goes on past the end of the request, so a finished or broken frame must take 0
        // bytes from each further call; otherwise the two totals would differ.
        for (char b : bytes)
            takenByByte += byByte.feed(&b, 1);
        for (const auto* frame : {&whole, &byByte}) {
            EXPECT_EQ(frame->part(), c.part);
            EXPECT_EQ(frame->problem(), c.problem);
        }
        EXPECT_EQ(taken, takenByByte);
        // A Done frame has taken the request to its last byte and nothing of kNext. A Broken one
        // has stopped somewhere inside the request, and both ways of feeding must stop at the same
        // byte.
        if (c.part == Part::Done)
            EXPECT_EQ(taken, c.request.size()) << "the next request is none of this one's";
        else
            EXPECT_LT(taken, c.request.size());
    }
}

TEST(RequestFrameTest, IncompleteRequestsAndTheHeadLimit)
{
    platform::RequestFrame head(32768);
    // All 25 bytes are taken, but without the blank line the frame stays in Head, and head() gives
    // back what has arrived so far.
    const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
    EXPECT_EQ(head.feed(partial.data(), partial.size()), partial.size());
    EXPECT_EQ(head.part(), Part::Head);
    EXPECT_EQ(head.head(), partial);

    platform::RequestFrame body(32768);
    // Ten body bytes are announced and three arrive, so the frame waits in Body with bodyBytes at
    // 3. The Expect field can be asked about by then, before the body is complete.
    const std::string waiting = "POST / HTTP/1.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\nabc";
    body.feed(waiting.data(), waiting.size());
    EXPECT_EQ(body.part(), Part::Body);
    EXPECT_TRUE(body.expectsContinue());
    EXPECT_EQ(body.bodyBytes(), 3u);

    // The head is 128 bytes long against a limit of 64: the request line takes 16, "X-Long: "
    // takes 8, and 40 of the 100 letters fill the rest. feed stops exactly at the limit and leaves
    // the other 64 bytes.
    platform::RequestFrame small(64);
    const std::string big = "GET / HTTP/1.1\r\nX-Long: " + std::string(100, 'a') + "\r\n\r\n";
    EXPECT_EQ(small.feed(big.data(), big.size()), 64u);
    EXPECT_EQ(small.part(), Part::Broken);
    EXPECT_EQ(small.problem(), "The request head is too long");
    // The frame broke before its head was complete, which brokenInBody has to tell apart from a
    // fault further on.
    EXPECT_FALSE(small.brokenInBody());
}

} // namespace
