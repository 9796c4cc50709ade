#pragma once
#include "archive/MpegFrameHeader.h"
#include "archive/SpanExportKind.h"
#include "platform/ReadOnlyFile.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

// What is known of one candidate segment file before an export: the planner fills the
// fields that come from the listing (path, date, name, ext, kind, start, sizeBytes), and
// the probe of its kind reads the real format and length of the audio from the content,
// without decoding any, or puts into `problem` why the file cannot be used. Probes read only
// headers and at most the first 16 KiB and the last 64 KiB, so files still being recorded
// can be probed; each opens its own stream and touches only its own value, and none throws.
struct SegmentProbe {
    std::string path;
    // The segment opened once, for the archive's readers: read through it, never again by
    // `path`, whose folders may have changed meanwhile. Without it `path` is read.
    std::shared_ptr<const platform::ReadOnlyFile> file;
    std::string date;             // day folder name, YYYY-MM-DD
    std::string name;             // file name without extension, HH-MM-SS
    std::string ext;              // lower case
    SpanExportKind kind = SpanExportKind::Unsupported; // from `ext`
    double start = 0;             // seconds since 1970
    // When the file was made, seconds since 1970; NaN where the file system keeps no such
    // time. The writer makes the file as it starts the segment.
    double created = NAN;
    double duration = 0;          // seconds of audio found
    std::uint64_t sizeBytes = 0;
    std::string format;           // shown to the operator, compared between segments
    std::string problem;          // empty when the segment can be used
    std::uint16_t formatTag = 0;  // WAV: 1 integer PCM, 3 IEEE float
    std::uint16_t channels = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint16_t blockAlign = 0;
    std::uint32_t sampleRate = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t frames = 0;     // WAV: whole frames available
    MpegFrameHeader mpeg;         // MPEG: the first confirmed frame header
    bool timedByName = false;     // MPEG-TS: `duration` comes from the name, not time stamps

    // The name the content is read by: the open file's own when there is one, else `path`.
    std::string readPath() const { return file ? file->readPath() : path; }

    // Each reads readPath() (and `sizeBytes`, `name` and `start` where its format needs them)
    // and fills `duration`, `format` and its format's fields, or only `problem`.
    void probeWav();
    void probeMpeg();
    void probeOgg();
    // By the name's nominal length, shortened to the file's modification time less `start`
    // when that is at least 1 s and shorter (a file that stopped early, or is still growing).
    // Reads no byte of the file.
    void probeTs();
    // After probeTs: by the time stamps of its frames instead (timedByName clear), where
    // those in its first and last 64 KiB span a length within the second that its name leaves
    // open (a recorder that opened the file late in it), not across a jump of the stream's
    // clock.
    void timeTsByStamps();
};
