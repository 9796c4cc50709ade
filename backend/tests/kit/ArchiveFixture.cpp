/*
 * Lays out archive folders and files on disk for tests and opens a real settings store on them.
 * The constructor makes the archive folder and then calls configure, which writes the settings
 * file and loads the store from it. The other helpers that create files are static and work on the
 * paths they are given, so they can fill folders outside the archive too. Hour files, dated
 * segments and the mixed day all end in addFile with its checkable byte pattern, while
 * addRecording runs the program's own writers to get playable audio. Failures are thrown, so a
 * test does not go on with half an archive.
 */
#include "kit/ArchiveFixture.h"

#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "kit/CodecAudio.h"
#include "writers/Mp2Writer.h"
#include "writers/Mp3Writer.h"
#include "writers/OggWriter.h"
#include "writers/WavWriter.h"

#include <ctime>
#include <sys/time.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kit {

// The archive path is built from tmp, which must therefore stay declared before it in the class.
ArchiveFixture::ArchiveFixture(const std::string& channels, const std::string& extraMembers)
    : archive(tmp / "archive")
{
    makeFolder(archive);
    configure(channels, extraMembers);
}

// Defined here because the header only declares SettingsStore, and unique_ptr needs the full type
// to delete it.
ArchiveFixture::~ArchiveFixture() = default;

// References and pointers got from settings() or settingsPtr() before this call dangle after it,
// since the store is replaced.
void ArchiveFixture::configure(const std::string& channels, const std::string& extraMembers,
                               const std::string& archiveDir)
{
    const std::string settingsPath = tmp / "data/settings.json";
    // The arguments are pasted in as raw JSON, so they must be valid as they stand. With {"ch1":
    // {}} and "wsPort": 9300 the text ends in "channels": {"ch1": {}}, "wsPort": 9300}.
    std::string json = "{\"archiveDir\": \"" + (archiveDir.empty() ? archive : archiveDir) + "\", \"channels\": "
        + channels;
    if (!extraMembers.empty())
        json += ", " + extraMembers;
    writeFile(settingsPath, json + "}");
    // The old store goes before the new one opens, so two stores never work on the same file at
    // once.
    store.reset();
    store = std::make_unique<SettingsStore>(settingsPath);
}

std::string ArchiveFixture::channelRoot(const std::string& channelId) const
{
    return archive + "/" + sanitizeChannelId(channelId);
}

void ArchiveFixture::age(const std::string& path, long secondsAgo)
{
    timeval now {};
    ::gettimeofday(&now, nullptr);
    // utimes takes the access time first and the change time second; both are set to the same
    // whole second.
    const timeval then[2] = {{now.tv_sec - secondsAgo, 0}, {now.tv_sec - secondsAgo, 0}};
    if (::utimes(path.c_str(), then) != 0)
        throw std::runtime_error("cannot set the time of " + path);
}

std::string ArchiveFixture::addFile(const std::string& folder, const std::string& fileName, std::uint64_t size)
{
    makeFolder(folder);
    const std::string path = folder + "/" + fileName;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string chunk;
    // Written in pieces of at most 64 KiB to keep memory small for big files: 70000 bytes go out
    // as 65536 and 4464. Size 0 skips the loop and leaves an empty file.
    for (std::uint64_t at = 0; at < size;) {
        const std::uint64_t n = std::min<std::uint64_t>(size - at, 65536);
        chunk.resize(n);
        for (std::uint64_t i = 0; i < n; ++i)
            chunk[i] = patternByte(at + i);
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        at += n;
    }
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

std::string ArchiveFixture::addSegment(const std::string& root, const std::string& date, const std::string& fileName,
                                       std::uint64_t size)
{
    return addFile(root + "/" + date, fileName, size);
}

std::vector<std::string> ArchiveFixture::addHours(const std::string& root, const std::string& date,
                                                  const std::string& ext, const std::vector<int>& hours,
                                                  std::uint64_t size, bool sideFiles)
{
    std::vector<std::string> paths;
    for (int hour : hours) {
        char name[32];
        std::snprintf(name, sizeof name, "%02d-00-00.%s", hour, ext.c_str());
        paths.push_back(addSegment(root, date, name, size));
        if (sideFiles)
            addSegment(root, date, std::string(name) + ".dat", 24);
    }
    return paths;
}

std::string ArchiveFixture::addRecording(const std::string& folder, const std::string& fileName,
                                         const std::string& format, double seconds, unsigned sampleRate,
                                         unsigned channels, unsigned bitrateKbps, const Signal& signal)
{
    std::unique_ptr<AudioWriter> writer;
    // Stays 32 for "float"; a format name not known here also ends up as a 32-bit WAV.
    std::uint16_t bits = 32;
    if (format == "mp3")
        writer = std::make_unique<Mp3Writer>();
    else if (format == "mp2")
        writer = std::make_unique<Mp2Writer>();
    else if (format == "ogg")
        writer = std::make_unique<OggWriter>();
    else
        writer = std::make_unique<WavWriter>();
    if (format == "pcm16" || format == "pcm24")
        bits = format == "pcm16" ? 16 : 24;
    makeFolder(folder);
    const std::string path = folder + "/" + fileName;
    if (!writer->open(path, static_cast<std::uint16_t>(channels), sampleRate, bits, bitrateKbps))
        throw std::runtime_error("cannot record " + path + ": " + writer->lastError());
    std::vector<codec::Tone> tones = {{1000.0, 0.5}};
    if (channels == 2)
        tones.push_back({1500.0, 0.25});
    // A fraction of a frame is dropped. Half a second at 44100 Hz is 22050 frames, written as five
    // blocks of 4410.
    const auto frames = static_cast<std::uint64_t>(seconds * sampleRate);
    const std::size_t block = sampleRate / 10;
    for (std::uint64_t at = 0; at < frames; at += block) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block, frames - at));
        std::vector<float> samples = codec::toneBlock(tones, sampleRate, at, n);
        // Samples are interleaved, so in stereo index 5 is frame 2, channel 1. The signal replaces
        // the tones and gets frames counted from the start of the recording, not of the block.
        if (signal)
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = signal(at + i / channels, static_cast<unsigned>(i % channels));
        if (!writer->write(samples.data(), samples.size()))
            throw std::runtime_error("cannot record " + path + ": " + writer->lastError());
    }
    if (!writer->finalize())
        throw std::runtime_error("cannot finish " + path + ": " + writer->lastError());
    return path;
}

std::vector<std::string> ArchiveFixture::addMixedDay(const std::string& root, const std::string& date)
{
    const std::string day = root + "/" + date;
    addFile(day, "09-00-00.wav", 1000);
    addFile(day, "09-00-00.wav.dat", 24);
    addFile(day, "10-00-00.wav", 0);
    addFile(day, "10-00-00.wav.dat", 24);
    addFile(day, "10-00-00.ts", 3000);
    addFile(day, "11-30-00.MP3", 500);
    addFile(day, "notes.txt", 10);
    addFile(day, "README", 10);
    addFile(day, "10-00-00.wav.tmp", 10);
    makeFolder(day + "/.hidden");
    makeFolder(day + "/12-00-00.ogg");
    // Written out by hand, not read back from the folder: a file added above must be entered here
    // too if a listing would show it.
    return {"12-00-00.ogg", "11-30-00.MP3", "10-00-00.wav", "10-00-00.ts", "09-00-00.wav"};
}

char ArchiveFixture::patternByte(std::uint64_t offset)
{
    // Not periodic in any power of two, so a range served from the wrong offset shows.
    return static_cast<char>((offset * 31 + offset / 251) & 0xff);
}

std::string ArchiveFixture::dateOfDay(std::int64_t day)
{
    const std::time_t t = static_cast<std::time_t>(day * 86400);
    std::tm tm {};
    ::gmtime_r(&t, &tm);
    // Formatted from UTC, so the machine's time zone cannot shift the date: day 1 is 1970-01-02
    // everywhere.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

void ArchiveFixture::makeFolder(const std::string& path)
{
    fs::create_directories(path);
}

void ArchiveFixture::makeSymlink(const std::string& target, const std::string& link)
{
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(target, link);
}

} // namespace kit
