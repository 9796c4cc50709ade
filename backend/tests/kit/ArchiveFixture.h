#pragma once
#include "kit/TempDir.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class SettingsStore;

namespace kit {

// A generated archive in a fresh temporary folder: <tmp>/data/settings.json names
// <tmp>/archive as the archive folder and holds the channels given, a real SettingsStore
// reads it, and the helpers lay out date folders and files of chosen names and sizes, the
// way the writers do (and the names they never write). Files get patternByte content, so a
// reader of any byte range can check what it got.
class ArchiveFixture {
public:
    // `channels` is the settings' "channels" member (object or array form); `extraMembers`
    // are more top-level members, written as they stand (`"wsPort": 9300, ...`).
    explicit ArchiveFixture(const std::string& channels = R"({"ch1": {}})", const std::string& extraMembers = "");
    ~ArchiveFixture();

    // Rewrites settings.json and opens a new store on it; an empty `archiveDir` keeps the
    // fixture's archive folder.
    void configure(const std::string& channels, const std::string& extraMembers = "",
                   const std::string& archiveDir = "");

    SettingsStore& settings() { return *store; }
    SettingsStore* settingsPtr() { return store.get(); }
    const std::string& archiveDir() const { return archive; }
    // A path in the temporary folder, outside the archive folder.
    std::string scratch(const std::string& relative) const { return tmp / relative; }

    // <archive>/<sanitised id>, the root of a channel without a recording path (not created).
    std::string channelRoot(const std::string& channelId) const;

    // Creates <folder>/<fileName> (and the folders above it) with `size` bytes; returns its path.
    static std::string addFile(const std::string& folder, const std::string& fileName, std::uint64_t size = 0);
    // Sets a file's time of last change `secondsAgo` back: a finished segment, which the web
    // port no longer takes for one still being recorded.
    static void age(const std::string& path, long secondsAgo);
    // Creates <root>/<date>/<fileName>.
    static std::string addSegment(const std::string& root, const std::string& date, const std::string& fileName,
                                  std::uint64_t size = 0);
    // Hour segments HH-00-00.<ext> of one date for the hours given, each with its side file
    // <segment>.dat when `sideFiles` is set; returns the segment paths in the order given.
    static std::vector<std::string> addHours(const std::string& root, const std::string& date, const std::string& ext,
                                             const std::vector<int>& hours, std::uint64_t size, bool sideFiles = true);
    // The sample of one channel at a frame of a recording.
    using Signal = std::function<float(std::uint64_t frame, unsigned channel)>;
    // <folder>/<fileName> (and its side file) as the program's own writer records it: `format`
    // is "pcm16", "pcm24" or "float" (32-bit) for WAV, or "mp3", "mp2", "ogg"; the audio is
    // `seconds` of `signal`, by default a 1 kHz tone at -6 dBFS (and 1.5 kHz at -12 dBFS on a
    // second channel). Throws std::runtime_error when the writer fails.
    static std::string addRecording(const std::string& folder, const std::string& fileName, const std::string& format,
                                    double seconds, unsigned sampleRate = 48000, unsigned channels = 2,
                                    unsigned bitrateKbps = 128, const Signal& signal = nullptr);
    // A date folder holding every kind of name a reader meets; returns the names a segment
    // listing of it gives, newest first:
    //   segments   09-00-00.wav (1000 B), 10-00-00.wav (0 B), 10-00-00.ts (3000 B), 11-30-00.MP3 (500 B)
    //   side files 09-00-00.wav.dat, 10-00-00.wav.dat
    //   others     notes.txt, README (no dot), 10-00-00.wav.tmp, .hidden/ (a folder)
    //   a folder named like a segment: 12-00-00.ogg/
    // The listing is 12-00-00.ogg, 11-30-00.MP3, 10-00-00.wav, 10-00-00.ts, 09-00-00.wav.
    static std::vector<std::string> addMixedDay(const std::string& root, const std::string& date);

    // The byte at `offset` of every file the fixture writes.
    static char patternByte(std::uint64_t offset);
    // YYYY-MM-DD of a day number (days since 1970-01-01).
    static std::string dateOfDay(std::int64_t day);
    static void makeFolder(const std::string& path);
    static void makeSymlink(const std::string& target, const std::string& link);

private:
    TempDir tmp;
    std::string archive;
    std::unique_ptr<SettingsStore> store;
};

} // namespace kit
