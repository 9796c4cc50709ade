#pragma once
#include "archive/ArchiveLocalTime.h"
#include "archive/ByteRange.h"
#include "archive/OggPage.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// One clip of one segment file, cut in the segment's own format without decoding anything:
// a WAV gets a new header and exactly the chosen frames; MP3, MP2 and MPEG-TS a byte range
// whose edges sit on frame or packet boundaries (a transport stream's start on the keyframe
// at or before the time asked, so that its first pictures decode); Ogg Vorbis the stream's
// header pages and the audio pages that cover the stretch, renumbered and re-timed into a
// stream of its own.
//
// A cut is planned before anything is written: plan() finds every byte the clip will hold
// (and every reason it cannot be cut), so a caller can announce the exact size() before
// write() streams it. Times are seconds from the start of the file's audio; one that is not a
// finite number counts as 0, and both are held within the file's length (Ogg, which does not
// know its length here: within 10^9 s). Owned by one thread; it holds the file open from
// plan() to its end, and never more than 64 KiB of it in memory. Nothing here throws.
class ClipCut {
public:
    enum class Kind { Wav, Mpeg, Ts, Ogg };

    // `utcOffset` places a transport stream's name (its date folder and HH-MM-SS) in time, so
    // that a file still being written, or one that stopped early, is timed by its real length.
    // The bytes are read from `source` when given (the file already opened, held for the
    // cut's life), else from `path`, which names the file in texts either way.
    ClipCut(Kind kind, std::string path, UtcOffsetFn utcOffset,
            std::shared_ptr<const platform::ReadOnlyFile> source = nullptr);

    // False with the cutter's error text when the clip cannot be cut; nothing is written.
    bool plan(double fromSecs, double toSecs, std::string* error);
    // The bytes write() puts out, after a successful plan().
    std::uint64_t size() const;
    // Ogg, after a successful plan(): the stretch of the file's audio that the clip's whole
    // pages hold, seconds from the start of its audio. It reaches at each end to the edge of
    // the page that covers the time asked (a page of silence can hold a second).
    struct Reach {
        double fromSecs = 0;
        double toSecs = 0;
    };
    Reach oggReach() const;
    // Ogg, after a successful plan(): the header pages' segment tables and bodies, which two
    // clips share when their files were written with the same encoder settings (so their
    // pages can go on in one stream), and the serial number of the file's stream.
    std::string oggHeaders();
    std::uint32_t oggSerial();
    // Ogg, after a successful plan(): writes the clip into a stream that may begin before it
    // and go on after it with another clip's pages. The header pages go first when it begins
    // the stream; at a join the parts of packets that continue across it are left out. A
    // stream that begins here takes the serial number of the file and, when `counted`,
    // counts its granule positions from the packets (so that they run on into the next
    // clip's); else each page keeps its own, less where the clip's audio begins. False with
    // "Write failed" as write().
    struct OggJoin {
        bool beginsStream = true;
        bool endsStream = true;
        bool counted = false;
    };
    bool writeOggInto(OggPageWriter& stream, const OggJoin& join, std::string* error);
    // False when the output fails or the file no longer holds the planned bytes (the Ogg cut
    // then says "Write failed"; the byte copies leave the error text as it was). Whatever was
    // written before stays written.
    bool write(std::ostream& out, std::string* error);

private:
    bool planWav(double fromSecs, double toSecs, std::string* error);
    bool planMpeg(double fromSecs, double toSecs, std::string* error);
    bool planTs(double fromSecs, double toSecs, std::string* error);
    bool planOgg(double fromSecs, double toSecs, std::string* error);
    bool writeOgg(std::ostream& out, std::string* error);
    // The transport stream's length: its name's hour, or less as its modification time says.
    double tsDuration() const;

    Kind kind_;
    std::string path_;
    std::shared_ptr<const platform::ReadOnlyFile> source_;
    std::string readPath_; // the name its bytes are read by
    UtcOffsetFn utcOffset_;
    bool planned_ = false;
    std::ifstream in_;
    std::uint64_t fileSize_ = 0;
    ByteRange range_;                  // the bytes copied from the file
    std::string wavHeader_;
    std::unique_ptr<platform::ReadOnlyFile> oggFile_;
    std::unique_ptr<OggPageReader> oggReader_;
    std::vector<OggPageRef> oggHeaders_;
    OggPageRef oggFirst_;              // the audio pages kept run from here...
    OggPageRef oggLast_;               // ...to here, one after the other in the file
    std::int64_t oggBase_ = 0;         // taken off their granule positions
    std::uint32_t oggRate_ = 0;
};
