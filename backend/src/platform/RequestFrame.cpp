/*
 * Finds where one HTTP request ends in a stream of bytes that may arrive cut at any point, and
 * checks its framing on the way. feed() passes bytes to takeHeadByte() until the blank line, where
 * endHead() decides whether a body follows and how it is delimited; body bytes are then counted,
 * not stored. A fault in a head line is noted by refuseHead() while reading goes on to the end of
 * the head, which then ends the request without a body. A head that is too long, or a fault in the
 * chunk framing, stops the parser at once.
 */
#include "platform/RequestFrame.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace platform {

namespace {

bool isTokenChar(unsigned char c)
{
    // strchr also finds the terminating zero of its list, so a zero byte has to be ruled out
    // first.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(c); });
}

// A control character, as no header value or request target may hold (a tab is allowed
// in a value).
bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// Changes ASCII letters only, whatever the locale, as header names are compared byte by byte.
std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

RequestFrame::RequestFrame(std::size_t maxHeadBytes)
    : maxHead(maxHeadBytes)
{
}

// Returns how many bytes were taken. Those after the end of the request stay with the caller, and
// the byte that breaks the framing is not counted; once the request is done or broken the answer
// is 0.
std::size_t RequestFrame::feed(const char* data, std::size_t size)
{
    std::size_t i = 0;
    while (i < size) {
        if (current == Part::Head) {
            if (!takeHeadByte(data[i]))
                break;
            ++i;
        } else if (current == Part::Body) {
            // Body content is taken in runs; only the framing around it goes byte by byte.
            if (!chunked || chunk == Chunk::Data) {
                // With 10 bytes remaining and 4 at hand, the run is 4 and 6 remain for the next
                // call. The minimum is taken in 64 bits, so a large length is not cut down before
                // the comparison.
                const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, size - i));
                remaining -= run;
                bodyTaken += run;
                i += run;
                if (remaining == 0) {
                    if (chunked)
                        chunk = Chunk::DataCr;
                    else
                        current = Part::Done;
                }
            } else {
                if (!takeBodyByte(data[i]))
                    break;
                ++i;
            }
        } else {
            break;
        }
    }
    return i;
}

bool RequestFrame::takeHeadByte(char c)
{
    // Counts the skipped line ends below too, so they cannot go on without limit. Exactly
    // `maxHead` bytes still pass.
    if (++headBytes > maxHead) {
        current = Part::Broken;
        why = "The request head is too long";
        return false;
    }
    if (!started) {
        // Line ends ahead of the request line are skipped and do not enter headText.
        if (c == '\r' || c == '\n')
            return true;
        started = true;
    }
    headText += c;
    if (afterCr && c != '\n')
        refuseHead("Bare CR in the request head");
    afterCr = c == '\r';
    if (c != '\n')
        return true;
    // For "GET / HTTP/1.1" with its CR LF, headText holds 16 bytes; the line is cut to 15, without
    // the LF, and to 14 once the CR is popped below.
    std::string line = headText.substr(lineStart, headText.size() - 1 - lineStart);
    lineStart = headText.size();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    else
        refuseHead("Bare LF in the request head");
    // An empty line ended by a bare LF also ends the head, but as a refused one.
    if (line.empty())
        endHead();
    else
        checkLine(line);
    return true;
}

// Checks one line without its line end and keeps what endHead() needs for the framing. The line is
// never empty, so line[0] can be read below.
void RequestFrame::checkLine(const std::string& line)
{
    if (!requestLineSeen) {
        requestLineSeen = true;
        const std::size_t first = line.find(' ');
        const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        // Exactly two spaces are accepted: a third would leave it open where the target ends.
        if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) {
            refuseHead("Invalid request line");
            return;
        }
        const std::string method = line.substr(0, first);
        const std::string target = line.substr(first + 1, second - first - 1);
        const std::string version = line.substr(second + 1);
        if (!isToken(method))
            refuseHead("Invalid request method");
        else if (target.empty() || std::any_of(target.begin(), target.end(), [](char c) { return isControl(c); }))
            refuseHead("Invalid request target");
        else if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || version[6] != '.'
                 || !std::isdigit(static_cast<unsigned char>(version[5]))
                 || !std::isdigit(static_cast<unsigned char>(version[7])))
            refuseHead("Invalid request line");
        return;
    }
    if (line[0] == ' ' || line[0] == '\t') {
        refuseHead("Folded header line");
        return;
    }
    const std::size_t colon = line.find(':');
    const std::string name = colon == std::string::npos ? line : line.substr(0, colon);
    // A blank before the colon, as in "Host :", is no token character, so such a line is refused
    // too.
    if (colon == std::string::npos || !isToken(name)) {
        refuseHead("Invalid header line");
        return;
    }
    const std::size_t begin = line.find_first_not_of(" \t", colon + 1);
    // The colon itself is not a blank, so this always finds something; a value of blanks alone
    // shows in `begin`. For "A:  x " both are 4, and the value is "x".
    const std::size_t end = line.find_last_not_of(" \t");
    const std::string value = begin == std::string::npos ? std::string() : line.substr(begin, end + 1 - begin);
    if (std::any_of(value.begin(), value.end(), [](char c) { return c != '\t' && isControl(c); })) {
        refuseHead("Control character in a header value");
        return;
    }
    const std::string field = lower(name);
    if (field == "content-length") {
        // Counted rather than compared: endHead() refuses a repeated field even when both values
        // agree.
        ++lengthFields;
        lengthValue = value;
    } else if (field == "transfer-encoding") {
        ++codingFields;
        codingValue = value;
    } else if (field == "expect" && lower(value) == "100-continue") {
        continueExpected = true;
    }
}

void RequestFrame::endHead()
{
    current = Part::Done; // unless a body follows
    if (!why.empty())
        return;
    // Two lengths, or a length beside a coding, would leave the end of the body open to more than
    // one reading. At most 18 digits are allowed, which always fit in 64 bits, so stoull below
    // cannot overflow.
    if (lengthFields > 1)
        refuseHead("Duplicate Content-Length header");
    else if (codingFields > 1)
        refuseHead("Duplicate Transfer-Encoding header");
    else if (lengthFields && codingFields)
        refuseHead("Content-Length together with Transfer-Encoding");
    else if (lengthFields
             && (lengthValue.empty() || lengthValue.size() > 18
                 || lengthValue.find_first_not_of("0123456789") != std::string::npos))
        refuseHead("Invalid Content-Length");
    else if (codingFields && lower(codingValue) != "chunked")
        refuseHead("Unsupported Transfer-Encoding");
    // Checked again, as the chain above may just have refused the head.
    if (!why.empty())
        return;
    if (codingFields) {
        chunked = true;
        current = Part::Body;
    } else if (lengthFields && (remaining = std::stoull(lengthValue)) > 0) {
        // A length of 0 does not get here and leaves the request done.
        current = Part::Body;
    }
}

// Walks the framing around the chunks, one state per call; false means that the body is broken and
// the byte was not taken.
bool RequestFrame::takeBodyByte(char c)
{
    switch (chunk) {
    case Chunk::SizeDigits:
        if (const int digit = hexValue(c); digit >= 0) {
            // Leading zeros count as digits too. Eight digits reach at most 0xFFFFFFFF, so
            // `remaining` cannot overflow.
            if (++sizeDigits > 8) {
                breakBody("Invalid chunk size");
                return false;
            }
            // "1A" gives 1, then 1 * 16 + 10 = 26.
            remaining = remaining * 16 + static_cast<unsigned>(digit);
        } else if (sizeDigits > 0 && c == ';') {
            // An extension needs a size before it; its text is skipped up to the CR.
            chunk = Chunk::Extension;
        } else if (sizeDigits > 0 && c == '\r') {
            chunk = Chunk::SizeLf;
        } else {
            breakBody("Invalid chunk size");
            return false;
        }
        return true;
    case Chunk::Extension:
        if (c == '\r') {
            chunk = Chunk::SizeLf;
        } else if (c != '\t' && isControl(c)) {
            breakBody("Invalid chunk extension");
            return false;
        }
        return true;
    case Chunk::SizeLf:
        if (c != '\n') {
            breakBody("Bare CR in a chunk size line");
            return false;
        }
        // A size of zero marks the last chunk, which has no data: only the closing CR LF may
        // follow.
        chunk = remaining == 0 ? Chunk::LastCr : Chunk::Data;
        return true;
    case Chunk::Data: // taken in runs by feed
        return true;
    case Chunk::DataCr:
    case Chunk::DataLf:
        return takeLineEnd(c, "Chunk data is not followed by CR LF");
    case Chunk::LastCr:
    case Chunk::LastLf:
        return takeLineEnd(c, "Trailer fields after a chunked body are not accepted");
    }
    return false;
}

// The CR LF after a chunk's data, or after the last chunk (no trailer fields): the CR leads
// to the LF, which leads to the next chunk or ends the body.
bool RequestFrame::takeLineEnd(char c, const char* problem)
{
    const bool atCr = chunk == Chunk::DataCr || chunk == Chunk::LastCr;
    if (c != (atCr ? '\r' : '\n')) {
        breakBody(problem);
        return false;
    }
    if (atCr) {
        chunk = chunk == Chunk::DataCr ? Chunk::DataLf : Chunk::LastLf;
    } else if (chunk == Chunk::DataLf) {
        // The next size is built up digit by digit from these two, so both must start at zero.
        chunk = Chunk::SizeDigits;
        sizeDigits = 0;
        remaining = 0;
    } else {
        current = Part::Done;
    }
    return true;
}

void RequestFrame::refuseHead(const std::string& problem)
{
    // The first problem is kept; later ones are often only its consequences.
    if (why.empty())
        why = problem;
}

void RequestFrame::breakBody(const std::string& problem)
{
    current = Part::Broken;
    // Sets a broken body apart from a head that is too long, which also ends as Broken.
    bodyBroken = true;
    why = problem;
}

} // namespace platform
