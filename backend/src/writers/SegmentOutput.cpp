/*
 * Keeps a segment file and its waveform side file in step. begin() resets the state, makeFolder()
 * opens the folder through which both files are created, reopened and removed, and the create
 * steps follow. While recording, append() stores bytes and the writer passes the frames that got
 * in to accepted(), which feeds the waveform and says when a flush is due. A failed write sets
 * writeFailed_, which blocks append() until begin() or a successful reopenSegment().
 */
#include "writers/SegmentOutput.h"

#include "core/ArchiveLayout.h"
#include "core/Log.h"
#include "core/TextUtil.h"

namespace {

std::string fileName(const std::string& path)
{
    // "a/b.wav" gives "b.wav"; a path without a slash is returned whole.
    const auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

} // namespace

SegmentOutput::SegmentOutput(Poco::Logger& logger)
    : logger_(logger)
{
}

void SegmentOutput::begin(const std::string& path, std::uint32_t sampleRate, std::uint16_t channels)
{
    close();
    path_ = path;
    name_ = fileName(path);
    // Dropped here and not in close(), because reopenSegment() and removeIfEmpty() still need the
    // folder after the files are closed.
    folder_ = platform::FolderBeneath();
    waveformPath_.clear();
    sampleRate_ = sampleRate;
    channels_ = channels;
    segmentCreated_ = false;
    framesSinceFlush_ = 0;
    flushInterval_ = sampleRate;
    writeFailed_ = false;
    folderError_.clear();
    lastError_.clear();
}

bool SegmentOutput::fail(const std::string& text)
{
    lastError_ = text;
    return false;
}

bool SegmentOutput::makeFolder()
{
    std::string error;
    folder_ = openSegmentFolder(path_, true, &error);
    if (folder_.isOpen())
        return true;
    // Kept apart from lastError_ so that createSegment() can still report it when a writer goes on
    // after a failed makeFolder(), as WavWriter does.
    folderError_ = "Cannot create directory for " + path_ + ": " + error;
    LOG_ERROR(logger_, escapeForLog(folderError_));
    return fail(folderError_);
}

bool SegmentOutput::createSegment()
{
    std::string error;
    // With no usable folder the create error is only a consequence, so the folder's own reason
    // wins.
    if (!segment_.create(folder_, name_, &error))
        return fail(folderError_.empty() ? "Cannot open " + path_ + " for writing: " + error : folderError_);
    segmentCreated_ = true;
    return true;
}

void SegmentOutput::createSideFile()
{
    waveformPath_ = waveformPathOf(path_);
    bool exists = false;
    // Only a name already taken is logged here; any failure leaves the segment going without a
    // waveform.
    if (!side_.create(folder_, waveformPathOf(name_), sampleRate_, channels_, &exists) && exists)
        LOG_WARNING(logger_, "Waveform file " + escapeForLog(waveformPath_) +
                                 " already exists and is left as it is; the segment is recorded without waveform data");
}

bool SegmentOutput::writeHead(const void* data, std::size_t size)
{
    std::string error;
    if (segment_.append(data, size, &error) != size)
        return fail("Cannot write the header of " + path_ + ": " + error);
    return true;
}

void SegmentOutput::discard()
{
    segment_.close();
    side_.close();
    // Files are deleted only if this object made them: when creation failed because the name was
    // taken, that file must survive.
    if (segmentCreated_)
        folder_.removeFile(name_);
    if (side_.created())
        folder_.removeFile(waveformPathOf(name_));
    segmentCreated_ = false;
}

std::size_t SegmentOutput::append(const void* data, std::size_t size, std::size_t unit)
{
    if (writeFailed_ || !segment_.isOpen())
        return 0;
    // Taken before the write, since segment_.append() moves the position even when it fails part
    // way.
    const std::uint64_t start = segment_.position();
    std::string error;
    std::size_t reached = segment_.append(data, size, &error);
    if (reached == size)
        return size;

    writeFailed_ = true;
    lastError_ = "Write to " + path_ + " failed: " + error;
    LOG_ERROR(logger_, "Channel segment '" + escapeForLog(path_) +
                           "' can no longer be written (disk full or volume removed?) -- INCOMING AUDIO IS BEING DISCARDED");
    // A partial frame would shift every later one; cut it off (reopen would drop it too).
    reached -= reached % unit;
    std::string ignored;
    // With 6-byte frames and 1000 bytes written, 1000 % 6 = 4, so 996 count and the file is cut to
    // start + 996. An error of the cut is dropped so that lastError_ keeps the write's reason.
    segment_.truncate(start + reached, &ignored);
    return reached;
}

bool SegmentOutput::accepted(const float* samples, std::size_t frames)
{
    side_.feed(samples, frames);
    framesSinceFlush_ += frames;
    if (flushInterval_ == 0 || framesSinceFlush_ < flushInterval_)
        return false;
    // The excess is not carried over: at an interval of 48000, a count of 47000 plus a block of
    // 2000 flushes and restarts from 0, not 1000.
    framesSinceFlush_ = 0;
    return true;
}

void SegmentOutput::flush()
{
    side_.flush();
}

void SegmentOutput::finish()
{
    side_.finish();
}

bool SegmentOutput::reopenSegment()
{
    if (path_.empty())
        return fail("No segment to reopen");
    std::string error;
    if (!segment_.openExisting(folder_, name_, &error))
        return fail("Cannot reopen " + path_ + ": " + error);
    // Cleared only once the file is open again; after a failed reopen the earlier write failure
    // still stands.
    writeFailed_ = false;
    framesSinceFlush_ = 0;
    lastError_.clear();
    return true;
}

void SegmentOutput::close()
{
    segment_.close();
    side_.close();
}

void SegmentOutput::removeIfEmpty(std::uint64_t samplesWritten, std::uint64_t emptySize)
{
    // The bytes decide, not the samples: an encoder holds its first frames back, so a
    // segment whose writes failed from the start took samples and still holds no audio.
    if (path_.empty() || !segmentCreated_)
        return;
    const platform::ReadOnlyFile segment = folder_.file(name_);
    if (!segment.isOpen() || segment.size() > emptySize)
        return;
    // The segment goes first: if it cannot be removed, its side file stays with it.
    if (!folder_.removeFile(name_)) {
        LOG_WARNING(logger_, "Could not remove empty segment " + escapeForLog(path_));
        return;
    }
    LOG_WARNING(logger_, "Removed segment " + escapeForLog(path_) + ": it ended without audio"
                             + (samplesWritten == 0 ? std::string()
                                                    : " (" + std::to_string(samplesWritten)
                                                          + " samples given to it never reached the disk)"));
    if (!side_.created())
        return;
    const std::string sideName = waveformPathOf(name_);
    const platform::ReadOnlyFile side = folder_.file(sideName);
    // The limit is the header plus four points of two bytes each; a longer side file is kept.
    if (side.isOpen() && side.size() <= WaveformGen::headerSize + 4 * 2)
        folder_.removeFile(sideName);
}
