/*
 * Keeps a waveform file in step with its segment while both grow. Fed frames become points in a
 * pending buffer, and a flush appends them before patching the count in the header. The file
 * position, not the generator, says how many points are stored, so the count stays right after a
 * partial write or a restart. Recovery needs the name and generator left by a successful create,
 * and therefore has to come before close.
 */
#include "writers/WaveformSideFile.h"

#include "core/LittleEndian.h"

#include <fcntl.h>
#include <sys/stat.h>

bool WaveformSideFile::create(const platform::FolderBeneath& folder, const std::string& name, std::uint32_t sampleRate,
                              std::uint32_t channels, bool* exists)
{
    close();
    name_.clear();
    std::string error;
    if (!file_.create(folder, name, &error)) {
        // Not following links makes a dangling link count as an existing entry.
        struct stat st {};
        *exists = ::fstatat(folder.descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        return false;
    }
    *exists = false;
    name_ = name;
    sampleRate_ = sampleRate;
    channels_ = channels;
    if (!writeHeader()) {
        // Clearing the name as well makes created() false, so the caller does not claim a file
        // that is gone.
        file_.close();
        folder.removeFile(name);
        name_.clear();
        return false;
    }
    gen_.emplace(sampleRate, channels);
    return true;
}

bool WaveformSideFile::writeHeader()
{
    const auto h = WaveformGen::header(sampleRate_, 0);
    patchedCount_ = 0;
    return file_.append(h.data(), h.size(), nullptr) == h.size();
}

void WaveformSideFile::feed(const float* samples, std::size_t frames)
{
    if (isOpen())
        gen_->feed(samples, frames, &pending_);
}

void WaveformSideFile::flush()
{
    if (!isOpen())
        return;
    if (!pending_.empty()) {
        // Side-file errors are not the segment's: the points wait for the next flush.
        std::size_t reached = file_.append(pending_.data(), pending_.size(), nullptr);
        // An append may stop in the middle of a point; its second byte then stays first in line
        // for the next flush.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(reached));
    }
    // The count is taken after the append, so it covers just the points that arrived.
    const std::uint32_t count = pointsInFile();
    if (count != patchedCount_) {
        std::uint8_t bytes[4];
        le::put32(bytes, count);
        if (file_.writeAt(WaveformGen::pointCountOffset, bytes, sizeof bytes))
            patchedCount_ = count;
    }
}

void WaveformSideFile::finish()
{
    if (!isOpen())
        return;
    gen_->finish(&pending_);
    flush();
}

std::uint32_t WaveformSideFile::pointsInFile() const
{
    // Half a point is not counted: position 31 gives (31 - 24) / 2 = 3 points.
    const std::uint64_t at = file_.position();
    return at < WaveformGen::headerSize ? 0 : static_cast<std::uint32_t>((at - WaveformGen::headerSize) / 2);
}

bool WaveformSideFile::reopen(const platform::FolderBeneath& folder)
{
    if (name_.empty() || !gen_)
        return false;
    std::string error;
    bool ok = file_.openExisting(folder, name_, &error);
    if (ok) {
        const std::uint64_t length = file_.length();
        if (length < WaveformGen::headerSize) {
            ok = file_.truncate(0, &error) && writeHeader();
        } else {
            const std::uint64_t whole = (length - WaveformGen::headerSize) / 2;
            ok = file_.truncate(WaveformGen::headerSize + 2 * whole, &error);
            patchedCount_ = ~0u; // the count on disk is unknown: patch it at the next flush
        }
    }
    if (!ok) {
        file_.close();
        gen_.reset();
        pending_.clear();
    }
    return ok;
}

void WaveformSideFile::restartAt(std::uint32_t points)
{
    if (!isOpen())
        return;
    std::string error;
    // The file is only ever shortened here. The next flush patches the count, since it then
    // differs from the last one written.
    if (points < pointsInFile())
        file_.truncate(WaveformGen::headerSize + 2ull * points, &error);
    gen_.emplace(sampleRate_, channels_);
    pending_.clear();
}

void WaveformSideFile::close()
{
    file_.close();
    gen_.reset();
    pending_.clear();
}
