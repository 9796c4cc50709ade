#pragma once
#include <cstddef>
#include <cstdint>

// MPEG transport-stream packets as the readers, the video recorder, the archive and the web
// port find them in bytes that may begin anywhere: 188 bytes each, the first the sync byte.
// A lone sync byte proves nothing (0x47 is common inside payloads), so a packet start is
// confirmed by the sync byte of the packets after it. Nothing here allocates or throws.
namespace tspacket {

constexpr std::size_t size = 188;
constexpr std::uint8_t syncByte = 0x47;

// What a confirming sync byte that would lie past the end of the bytes at hand counts as.
enum class PastEnd {
    Refutes,  // more may follow: the start is confirmed only by what is there
    Ends,     // the bytes are all there is: a packet that ends exactly at their end is whole
    Confirms, // the stream goes on beyond them: the start stands until bytes say otherwise
};

// Whether a packet starts at `at` of data[0, length): the sync byte there and at the start
// of each of the `following` packets after it. False when `at` lies past the end.
bool startsAt(const std::uint8_t* data, std::size_t length, std::size_t at, std::size_t following = 1,
              PastEnd pastEnd = PastEnd::Refutes);

// The first offset at or after `from` where a packet starts, as startsAt says; `length`
// when there is none.
std::size_t findStart(const std::uint8_t* data, std::size_t length, std::size_t from = 0, std::size_t following = 1,
                      PastEnd pastEnd = PastEnd::Refutes);

} // namespace tspacket
