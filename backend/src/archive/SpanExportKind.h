#pragma once
#include <cstdint>
#include <string>

// The kinds of segment a span export handles, from a segment's extension; the kind of the
// first usable segment is the kind of the whole export, and decides how its gaps are
// carried (WAV and MPEG audio fill them with silence, Ogg and MPEG-TS join their parts).
enum class SpanExportKind : std::int32_t {
    Unsupported = 0,
    Wav = 1,
    Mpeg = 2, // mp3 and mp2
    Ogg = 3,
    Ts = 4,
};

// The kind of a lower-case segment extension.
SpanExportKind exportKindOf(const std::string& ext);
