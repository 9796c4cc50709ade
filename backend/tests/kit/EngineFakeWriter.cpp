/*
 * Gives the engine writers that put raw float samples into real files and report what happens to
 * them to one shared EngineFakeWriter. Opening a file adds a Segment to the owner's list, and the
 * writer keeps its position there, through which later writes, reopens and the close reach the
 * same record. Tests set the failure, throw and hold switches from their own thread. The owner's
 * mutex guards both the switches and the list, so a writer sees a change at its next call.
 */
#include "kit/EngineFakeWriter.h"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

class EngineFakeWriter::Writer : public AudioWriter {
public:
    explicit Writer(std::shared_ptr<EngineFakeWriter> owner)
        : owner(std::move(owner))
    {
    }
    // Closing here marks the segment closed even when the writer is dropped without an explicit
    // close.
    ~Writer() override { close(); }

    bool open(const std::string& path, std::uint16_t channels, std::uint32_t sampleRate, std::uint16_t bits,
              std::uint32_t bitrate) override
    {
        {
            // The lock covers the switch alone: added() below takes the same mutex, which is not
            // recursive, so holding it for the whole call would deadlock.
            std::lock_guard<std::mutex> lock(owner->mutex);
            if (owner->failing) {
                error = "refused by the test";
                return false;
            }
        }
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = "cannot create " + path;
            return false;
        }
        filePath = path;
        Segment segment;
        segment.path = path;
        segment.channels = channels;
        segment.sampleRate = static_cast<int>(sampleRate);
        segment.bitsPerSample = bits;
        segment.bitrateKbps = static_cast<int>(bitrate);
        // Reached only once the file exists, so a refused open leaves no Segment. The position
        // stays valid because the list only grows.
        index = owner->added(segment);
        return true;
    }
    bool write(const float* samples, std::size_t count) override
    {
        if (fd < 0)
            return false;
        // The wait comes before the failure check, so a switch set while writes are held already
        // applies to the held write.
        owner->waitWhileHeld();
        // The old state goes in and the new one comes out: once true it stays true until reopen()
        // clears it. When the call throws, the state is left as it was.
        failed = owner->writeFails(index, failed);
        if (failed)
            return false;
        // The count covers the samples of all channels together, so 960 samples make 3840 bytes.
        // Anything but a full write, an error's -1 included, is a failure and adds nothing to the
        // sample counts.
        const auto bytes = static_cast<ssize_t>(count * sizeof(float));
        if (::write(fd, samples, static_cast<std::size_t>(bytes)) != bytes)
            return failed = true, false;
        written += count;
        owner->update(index, count, false);
        return true;
    }
    bool finalize() override { return fd >= 0; }
    bool reopen() override
    {
        // A writer without an open file is refused before the owner is asked, so that attempt is
        // not recorded on a segment.
        if (fd < 0 || owner->reopenFails(index))
            return false;
        failed = false;
        return true;
    }
    void close() override
    {
        // Makes a repeated close harmless, such as the destructor's after an explicit one; it also
        // covers a writer that never opened and has no segment to update.
        if (fd < 0)
            return;
        ::close(fd);
        fd = -1;
        owner->update(index, 0, true);
    }
    bool isOpen() const override { return fd >= 0; }
    std::uint64_t samplesWritten() const override { return written; }
    std::string path() const override { return filePath; }
    std::string waveformPath() const override { return filePath + ".dat"; }
    std::string lastError() const override { return error; }

private:
    std::shared_ptr<EngineFakeWriter> owner;
    int fd = -1;
    std::size_t index = 0;
    std::uint64_t written = 0;
    bool failed = false; // until a reopen works
    std::string filePath;
    std::string error;
};

std::shared_ptr<EngineFakeWriter> EngineFakeWriter::create()
{
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<EngineFakeWriter>(new EngineFakeWriter());
}

SegmentWriterFactory EngineFakeWriter::factory()
{
    // The lambda and each writer share ownership, so the records outlive the test's own pointer
    // for as long as the engine can still write.
    std::shared_ptr<EngineFakeWriter> self = shared_from_this();
    return [self](const std::string& format) {
        SegmentWriterChoice choice;
        // Only the extension is taken from the real choice for this format, so the engine names
        // the files as it would in production.
        choice.extension = createSegmentWriter(format).extension;
        choice.writer = std::make_unique<Writer>(self);
        return choice;
    };
}

void EngineFakeWriter::failOpens(bool fail)
{
    std::lock_guard<std::mutex> lock(mutex);
    failing = fail;
}

void EngineFakeWriter::failWrites(int count)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Replaces what is left of an earlier count instead of adding to it. The count is shared by
    // all writers, so whichever writes first uses it up.
    writeFailuresLeft = count;
}

void EngineFakeWriter::breakOpenSegments()
{
    std::lock_guard<std::mutex> lock(mutex);
    for (Segment& segment : opened)
        segment.broken = !segment.closed;
}

void EngineFakeWriter::throwOnWrite(bool enable)
{
    std::lock_guard<std::mutex> lock(mutex);
    throwing = enable;
}

void EngineFakeWriter::failReopens(bool fail)
{
    std::lock_guard<std::mutex> lock(mutex);
    reopensFailing = fail;
}

bool EngineFakeWriter::writeFails(std::size_t index, bool writerFailed)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Thrown before the counters are touched, so a throwing write uses up none of the requested
    // failures.
    if (throwing)
        throw std::runtime_error("the test writer broke");
    // Only a fresh failure uses up the count. After failWrites(1) the first write brings it to 0
    // and fails; the second fails because the writer has already failed, and failedWrites is then
    // 2. Once a reopen works, the next write finds 0 left and succeeds.
    if (!opened[index].broken && !writerFailed) {
        if (writeFailuresLeft == 0)
            return false;
        --writeFailuresLeft;
    }
    ++opened[index].failedWrites;
    return true;
}

bool EngineFakeWriter::reopenFails(std::size_t index)
{
    std::lock_guard<std::mutex> lock(mutex);
    opened[index].reopens.push_back(std::chrono::steady_clock::now());
    return opened[index].broken || reopensFailing;
}

void EngineFakeWriter::holdWrites(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        holding = hold;
    }
    released.notify_all();
}

void EngineFakeWriter::waitWhileHeld()
{
    std::unique_lock<std::mutex> lock(mutex);
    // Waiting releases the mutex, so holdWrites(false) and the other switches can still get in.
    released.wait(lock, [this] { return !holding; });
}

std::vector<EngineFakeWriter::Segment> EngineFakeWriter::segments() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return opened;
}

std::size_t EngineFakeWriter::added(const Segment& segment)
{
    std::lock_guard<std::mutex> lock(mutex);
    opened.push_back(segment);
    return opened.size() - 1;
}

void EngineFakeWriter::update(std::size_t index, std::uint64_t moreSamples, bool closed)
{
    std::lock_guard<std::mutex> lock(mutex);
    opened[index].samples += moreSamples;
    // The flag can only be set, never cleared: a write passes false and leaves a closed segment
    // closed.
    opened[index].closed = opened[index].closed || closed;
}

std::vector<float> EngineFakeWriter::samplesOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops an incomplete float at the end: 10 bytes give 2 samples. A file that
    // cannot be read gives an empty list.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}
