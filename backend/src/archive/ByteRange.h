#pragma once
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

// A stretch of a segment file as bytes, and the functions that find the stretch of an MPEG
// audio or MPEG-TS file between two times and copy it. Shared by the clip cutters and the
// span export; none of them throws.
struct ByteRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0; // exclusive
};

// The error of every cut whose stretch is empty once its times are clamped.
extern const char* const kEmptySelectionText;

// A time of a cut as the cutters take it: not a finite number counts as 0, then it is held
// within [0, limit].
double clampClipTime(double seconds, double limit);

// Copies [begin, end) of the input to the output through one buffer; true only when every
// byte was copied and the output is still good (begin >= end copies nothing and is true).
// Sets no error text.
bool copyByteRange(std::istream& in, std::uint64_t begin, std::uint64_t end, std::ostream& out);

// The bytes of an MPEG-TS file of `size` bytes and `duration` seconds between fromSecs and
// toSecs, the time spread evenly over the bytes: both edges on the 188-byte packet grid, the
// start moved on to the first packet start there (a sync byte the next one confirms).
bool tsByteRange(std::istream& in, std::uint64_t size, double duration, double fromSecs, double toSecs,
                 ByteRange& range, std::string* error);

// The bytes of an MP3 or MP2 file between fromSecs and toSecs at a constant bit rate, each
// edge moved on to a frame header (a confirmed one, else anything that looks like one). A cut
// from 0 starts at byte 0, so a leading tag stays in it.
bool mpegByteRange(std::istream& in, std::uint64_t size, double duration, double fromSecs, double toSecs,
                   ByteRange& range, std::string* error);
