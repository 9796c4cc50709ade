#pragma once
#include "platform/ReadOnlyFile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

// Ogg pages (RFC 3533) as the Ogg probe and the Ogg cutter read and rewrite them: capture
// pattern "OggS" at 0, header type at 5 (0x04 ends the stream), granule position at 6,
// serial number at 14, sequence number at 18, checksum at 22, segment count at 26 and the
// segment table from 27; the body's length is the sum of the table.

constexpr std::size_t kOggHeaderBytes = 27;

// The page checksum: CRC-32, generator 0x04C11DB7, initial value 0, no reflection, no final
// inversion, over a page whose checksum field is zero. The table is built once, safely from
// any number of threads.
std::uint32_t oggCrc32(const std::uint8_t* data, std::size_t length);

// Where the Vorbis identification header (0x01 "vorbis") starts: the first place i with
// i + 16 < length, so its channel count (at i + 11) and sample rate (the 32-bit number at
// i + 12) lie inside; `length` when there is none.
std::size_t findVorbisIdHeader(const std::uint8_t* data, std::size_t length);

// One page found in a file.
struct OggPageRef {
    std::uint64_t offset = 0;  // where the page starts
    std::uint64_t length = 0;  // header, segment table and body
    std::int64_t granule = 0;  // as the page carries it
};

// Reads the pages of one open file front to back through a window of 64 KiB, so a walk over
// an hour of pages costs a read per window rather than per page, and no more than the window
// is ever held. Owned by one thread.
class OggPageReader {
public:
    OggPageReader(const platform::ReadOnlyFile& file, std::uint64_t fileSize);

    // The page at `offset`: "OggS" there, and its segment table and body within the file.
    bool pageAt(std::uint64_t offset, OggPageRef& page);
    // The bytes of a page found by pageAt, into `into`; false when the file no longer holds
    // them.
    bool bytesOf(const OggPageRef& page, std::vector<std::uint8_t>& into);

private:
    // At least `count` bytes from `offset` in the window (count <= the window's size).
    const std::uint8_t* window(std::uint64_t offset, std::size_t count);

    const platform::ReadOnlyFile& file_;
    std::uint64_t size_;
    std::vector<std::uint8_t> window_;
    std::uint64_t windowStart_ = 0;
    std::size_t windowLength_ = 0;
};

class VorbisBlockSizes;

// One logical stream being written, from the pages of one file or of several whose header
// packets are the same: the sequence numbers run on from 0 over all of them, and every page
// carries the serial number given (the file's own when none is). With `blocks`, the granule
// positions are counted from the packets as a decoder counts its samples, so that they run on
// across the files; without, each page gets the one it is given.
struct OggPageWriter {
    std::ostream& out;
    std::optional<std::uint32_t> serial {};
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> page {};
    std::shared_ptr<const VorbisBlockSizes> blocks {};
    std::int64_t samples = 0; // counted: what the packets written so far decode to
    int lastBlock = 0;        // counted: the block size of the last audio packet written
    int openBlock = 0;        // counted: that of a packet begun on a page written, not yet ended
};

// How a page goes into the stream. Where the stream joins another file's pages, a page that
// begins with the rest of a packet whose beginning is not written loses that part
// (dropContinued), and one that ends with the beginning of a packet whose rest is not written
// loses that part (dropUnfinished). A counted stream's last page that is its file's last page
// keeps what the file's encoder took off the end: `sourceGranuleBefore` is the file's granule
// position before that page.
struct OggPageEdit {
    bool dropContinued = false;
    bool dropUnfinished = false;
    std::int64_t sourceGranuleBefore = -1;
};

// What became of a page.
enum class OggPageOutcome {
    Written,
    Empty,        // the edit left nothing of it; nothing was written
    StillOpen,    // dropContinued: the packet goes on past this page too; nothing was written
    Failed,       // the page cannot be read or the output fails
};

// Writes the page with the new granule position (and the end-of-stream flag when asked; a
// flag the page had is cleared otherwise), the writer's serial and next sequence number and a
// new checksum, edited as asked; everything else as it stands.
OggPageOutcome writeOggPage(OggPageReader& reader, OggPageWriter& state, const OggPageRef& page, std::int64_t granule,
                            bool endOfStream, const OggPageEdit& edit = {});
