#pragma once
#include "writers/SegmentFile.h"
#include "writers/WaveformGen.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The waveform side file of one segment ("<segment>.dat") and the generator that fills it.
// Completed points wait here until the segment's once-per-second flush and then go out
// together with the new point count, so the file always holds whole points and, after each
// flush, a count that matches them; points the disk refused stay pending for the next flush.
// Owned by one segment writer (through SegmentOutput), used on its thread.
class WaveformSideFile {
public:
    // Creates the file `name` in `folder` with its header. False when it cannot (the segment
    // is then recorded without waveform data); an existing file or link is never replaced.
    // `exists` tells which.
    bool create(const platform::FolderBeneath& folder, const std::string& name, std::uint32_t sampleRate,
                std::uint32_t channels, bool* exists);
    bool isOpen() const { return file_.isOpen() && gen_.has_value(); }

    // Frames as the segment stores them; only frames that reached the segment file.
    void feed(const float* samples, std::size_t frames);
    // Writes the pending points and patches the count to the points in the file.
    void flush();
    // Completes the last partial point, then flushes.
    void finish();

    // After a failed write: opens the same file again (never for appending: the count is
    // patched in place), drops a half-written point and continues after the last whole one.
    // False, and no waveform from here on, when it cannot be opened.
    bool reopen(const platform::FolderBeneath& folder);
    // The whole points in the file now.
    std::uint32_t pointsInFile() const;
    // Cuts the file after `points` points and starts the generator afresh; the caller then
    // feeds the frames from points x 256 on again (the WAV writer reads them from its file).
    void restartAt(std::uint32_t points);

    void close();
    // The file was made by this object (so it may be cleaned up with its segment).
    bool created() const { return !name_.empty(); }

private:
    bool writeHeader();

    std::string name_;
    SegmentFile file_;
    std::optional<WaveformGen> gen_;
    std::vector<std::uint8_t> pending_;
    std::uint32_t sampleRate_ = 0;
    std::uint32_t channels_ = 0;
    std::uint32_t patchedCount_ = 0;
};
