/*
 * Does positioned file I/O on one descriptor. Writes go through pwrite and reads through pread, so
 * the kernel's own file offset is never used and position_ alone decides where the next append
 * lands. Appends and overwrites share one retry loop, but an overwrite leaves position_ alone.
 */
#include "writers/SegmentFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void setError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

} // namespace

SegmentFile::~SegmentFile()
{
    close();
}

bool SegmentFile::create(const platform::FolderBeneath& folder, const std::string& name, std::string* error)
{
    close();
    // O_EXCL: the engine picks free names, but a name taken in between must still not be lost.
    file_ = folder.createFile(name, 0644, error);
    position_ = 0;
    return file_.isOpen();
}

bool SegmentFile::openExisting(const platform::FolderBeneath& folder, const std::string& name, std::string* error)
{
    close();
    file_ = folder.openForWriting(name, error);
    // length() gives 0 when the open failed, so position_ then matches a closed file.
    position_ = length();
    return file_.isOpen();
}

void SegmentFile::close()
{
    file_ = platform::Descriptor();
    position_ = 0;
}

std::size_t SegmentFile::append(const void* data, std::size_t size, std::string* error)
{
    std::size_t done = writeFully(position_, data, size, error);
    position_ += done;
    return done;
}

bool SegmentFile::writeAt(std::uint64_t offset, const void* data, std::size_t size)
{
    // A short write counts as failure, yet the bytes that got in stay in the file.
    return writeFully(offset, data, size, nullptr) == size;
}

std::size_t SegmentFile::writeFully(std::uint64_t offset, const void* data, std::size_t size,
                                    std::string* error) const
{
    if (!file_.isOpen()) {
        setError(error, "the file is not open");
        return 0;
    }
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(file_.get(), bytes + done, size - done, static_cast<off_t>(offset + done));
        // A signal came before any byte was written; done is unchanged, so the same range is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero must end the loop too, or it could spin forever; errno is only meaningful for a
        // negative result.
        if (n <= 0) {
            setError(error, n == 0 ? std::string("nothing could be written") : std::strerror(errno));
            break;
        }
        // If 600 of 1000 bytes got in, the next call writes the other 400 from bytes + 600 at
        // offset + 600.
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t SegmentFile::readAt(std::uint64_t offset, void* data, std::size_t size) const
{
    if (!file_.isOpen())
        return 0;
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(file_.get(), bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // End of file and a read error both end in a short count, which callers cannot tell apart.
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool SegmentFile::truncate(std::uint64_t size, std::string* error)
{
    if (!file_.isOpen()) {
        setError(error, "the file is not open");
        return false;
    }
    if (::ftruncate(file_.get(), static_cast<off_t>(size)) != 0) {
        setError(error, std::strerror(errno));
        return false;
    }
    // Moved only after the cut succeeded; a failed one leaves the append position as it was.
    position_ = size;
    return true;
}

std::uint64_t SegmentFile::length() const
{
    struct stat st {};
    if (!file_.isOpen() || ::fstat(file_.get(), &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}
