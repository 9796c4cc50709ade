#pragma once
#include "writers/SegmentFile.h"
#include "writers/WaveformSideFile.h"

#include <Poco/Logger.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The files of one segment and the rules every segment writer shares: opening (the folders,
// a new segment file that never replaces an existing one, the optional side file), appending
// with the disk-full message once per open or reopen, a waveform fed only with what reached
// the segment file, the once-per-second flush, reopening after a failed write, closing, and
// the removal of a segment that never received a sample. Each writer owns one, logs through
// its own logger, and drives it from its channel's writer thread.
class SegmentOutput {
public:
    explicit SegmentOutput(Poco::Logger& logger);

    // Opening, in steps, so that each writer can put its own between them:
    // forgets the previous segment and remembers the path and format.
    void begin(const std::string& path, std::uint32_t sampleRate, std::uint16_t channels);
    // Opens the date folder beneath the channel folder (<channel folder>/<date>/<file>),
    // making what is missing; neither folder is ever reached through a link, so a link
    // planted in their place is refused. False (logged, and kept as the error) when it
    // cannot.
    bool makeFolder();
    // Creates the segment file; false with the error when it cannot.
    bool createSegment();
    // Creates the side file; without it the segment is recorded without waveform data.
    void createSideFile();
    // Writes the start of the file (a header); false with the error when not all of it got in.
    bool writeHead(const void* data, std::size_t size);
    // A failed open: closes and deletes the files this object created.
    void discard();

    bool isOpen() const { return segment_.isOpen(); }
    // A write failed; further writes are refused until reopenSegment.
    bool failed() const { return writeFailed_; }

    // Appends the bytes of a block, in whole units of `unit` bytes (a frame, or 1 for
    // encoded data). Returns the bytes that reached the file: all of them, or on failure the
    // whole units that did (a partial unit is cut off again); a failure is logged once per
    // open or reopen and refuses further writes until reopenSegment.
    std::size_t append(const void* data, std::size_t size, std::size_t unit);
    // Frames whose bytes reached the file, as the file holds them: feeds the waveform and
    // counts toward the flush. True when a second of audio has passed since the last flush:
    // the writer then brings its header up to date and calls flush().
    bool accepted(const float* samples, std::size_t frames);
    // The side file's pending points and count (the segment file has no buffer to flush).
    void flush();
    // The last partial waveform point, then flush().
    void finish();

    // Opens the same segment file again, unchanged, positioned at its end; the next failure
    // is reported again. False with the error when it cannot (the segment stays closed).
    bool reopenSegment();
    void closeSegment() { segment_.close(); }
    // The side file again after reopenSegment; false (no waveform from here on) when it
    // cannot be opened.
    bool reopenSideFile() { return side_.reopen(folder_); }

    void close();
    // For the encoding writers' close: deletes (and logs) a segment of at most `emptySize`
    // bytes, one that holds no audio whatever it was given, with its side file when that
    // holds at most four points. `samplesWritten` is what the writer took, for the log.
    void removeIfEmpty(std::uint64_t samplesWritten, std::uint64_t emptySize);

    SegmentFile& segment() { return segment_; }
    WaveformSideFile& sideFile() { return side_; }
    const std::string& path() const { return path_; }
    const std::string& waveformPath() const { return waveformPath_; }
    const std::string& lastError() const { return lastError_; }
    void clearError() { lastError_.clear(); }
    // Keeps `text` as the reason of the failure and returns false.
    bool fail(const std::string& text);

private:
    Poco::Logger& logger_;
    std::string path_;
    std::string waveformPath_;
    // The segment's folder, held open: every later create, reopen and removal goes through it.
    platform::FolderBeneath folder_;
    std::string name_;
    std::uint32_t sampleRate_ = 48000;
    std::uint16_t channels_ = 2;
    SegmentFile segment_;
    bool segmentCreated_ = false;
    WaveformSideFile side_;
    std::uint64_t framesSinceFlush_ = 0;
    std::uint64_t flushInterval_ = 0;   // frames in one second of audio
    bool writeFailed_ = false;
    std::string folderError_;
    std::string lastError_;
};
