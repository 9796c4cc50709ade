#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The framing of one HTTP/1.x request as its bytes arrive: where its head ends, how long its
// body is, and whether it can be read only one way. A lenient reader and a proxy in front of
// it could read the same bytes as different requests, so it is strict where they could
// disagree: every line ends with CR LF (no bare CR, no bare LF), no folded header line, the
// request line is "method target HTTP/d.d" with single spaces and a method made of token
// characters, a header name is a token followed by a colon, a header value holds no control
// character (NUL included), and the body is framed by one plain Content-Length or by
// "Transfer-Encoding: chunked" whose chunk sizes are 1 to 8 hexadecimal digits, each line
// ending with CR LF and no trailer fields. Blank lines before the request line are skipped.
// One thread.
class RequestFrame {
public:
    enum class Part {
        Head,   // the head is still arriving
        Body,   // the head is complete; the body is arriving
        Done,   // the request is complete (bytes after it belong to the next one)
        Broken, // the bytes cannot be read as a request: nothing after them belongs to it
    };

    explicit RequestFrame(std::size_t maxHeadBytes);

    // Takes the next bytes of the connection and returns how many belong to this request:
    // all of them while it is incomplete, fewer when it ends (or breaks) inside them.
    std::size_t feed(const char* data, std::size_t size);

    Part part() const { return current; }
    // Why the request is refused, or empty: a head that is complete but cannot be trusted
    // ends Done with a problem (its body counts as absent); a head too long, or a body whose
    // framing breaks, ends Broken.
    const std::string& problem() const { return why; }
    // The head from the request line up to and with its empty line (as far as it came).
    const std::string& head() const { return headText; }
    // The head asks for "100 Continue" before the client sends its body.
    bool expectsContinue() const { return continueExpected; }
    // Body bytes taken so far (the body's content, without chunk framing).
    std::uint64_t bodyBytes() const { return bodyTaken; }
    // Whether the problem lies in the body, which the reader meets only while reading it.
    bool brokenInBody() const { return current == Part::Broken && bodyBroken; }

private:
    enum class Chunk { SizeDigits, Extension, SizeLf, Data, DataCr, DataLf, LastCr, LastLf };

    bool takeHeadByte(char c);
    void checkLine(const std::string& line);
    void endHead();
    bool takeBodyByte(char c);
    bool takeLineEnd(char c, const char* problem);
    void refuseHead(const std::string& problem);
    void breakBody(const std::string& problem);

    std::size_t maxHead;
    Part current = Part::Head;
    std::string why;
    std::string headText;
    std::size_t headBytes = 0;
    bool started = false;     // past the blank lines before the request line
    bool afterCr = false;     // the last head byte was a CR
    std::size_t lineStart = 0; // where the current line begins in headText
    bool requestLineSeen = false;
    bool continueExpected = false;
    // The fields that frame the body, as the head gave them.
    int lengthFields = 0;
    int codingFields = 0;
    std::string lengthValue;
    std::string codingValue;

    // The body: a length to count down, or the chunk parser.
    bool chunked = false;
    std::uint64_t remaining = 0;
    Chunk chunk = Chunk::SizeDigits;
    std::size_t sizeDigits = 0;
    std::uint64_t bodyTaken = 0;
    bool bodyBroken = false;
};

} // namespace platform
