// The archive's naming rules that the writers and every reader share.
#include "core/ArchiveLayout.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

// Pins how archive names are built and recognised: extensions, date folders, segment times and the
// side files next to the segments. The tests run tables through the functions and feed names that
// were made back into the readers, since a writer and a reader that disagree would lose recordings
// from view. Extension checks build on each other: the extension is lowered first, and the media
// and video checks expect it that way.
TEST(ArchiveLayoutTest, ExtensionsDecideWhatIsASegmentAndWhatIsVideo)
{
    struct Case {
        const char* fileName;
        const char* ext;
        bool media;
        bool video;
    };
    // The extension is what follows the last dot, so 10-00-00.wav.dat gives "dat" and is no media.
    // A trailing dot or no dot gives an empty one, while ".wav" counts although nothing precedes
    // the dot. Every video row is also media, but m4a is neither.
    const Case cases[] = {
        {"10-00-00.wav", "wav", true, false},   {"10-00-00.WAV", "wav", true, false},
        {"10-00-00.wav.dat", "dat", false, false}, {"README", "", false, false},
        {"10-00-00.mp3", "mp3", true, false},   {"10-00-00.mp2", "mp2", true, false},
        {"10-00-00.ogg", "ogg", true, false},   {"10-00-00.FlAc", "flac", true, false},
        {"10-00-00.mp4", "mp4", true, true},    {"10-00-00.Ts", "ts", true, true},
        {"10-00-00.mkv", "mkv", true, true},    {"10-00-00.webm", "webm", true, true},
        {"10-00-00.MOV", "mov", true, true},    {"10-00-00.m4a", "m4a", false, false},
        {"10-00-00.", "", false, false},        {".wav", "wav", true, false},
        {"archive.tar.ts", "ts", true, true},   {"10-00-00.wav.tmp", "tmp", false, false},
        {"\xc3\x84.WAV", "wav", true, false}, // only ASCII letters are lowered
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        EXPECT_EQ(fileExtension(c.fileName), c.ext);
        EXPECT_EQ(isMediaExtension(fileExtension(c.fileName)), c.media);
        EXPECT_EQ(isVideoExtension(fileExtension(c.fileName)), c.video);
    }
    // The two bytes of a non-ASCII capital come back unchanged.
    EXPECT_EQ(fileExtension("x.\xc3\x84"), "\xc3\x84");
    EXPECT_FALSE(isMediaExtension("WAV")) << "callers pass the lower-cased extension";
}

TEST(ArchiveLayoutTest, NamesAreMadeAndReadByTheSameRules)
{
    EXPECT_EQ(dateFolderName(2026, 3, 9), "2026-03-09");
    EXPECT_TRUE(isDateFolderName(dateFolderName(2026, 12, 31)));
    EXPECT_EQ(segmentName(7, 5, 0), "07-05-00");
    // Midnight, the last second of the day and an early hour with leading zeros must survive the
    // way from numbers to name and back.
    for (const auto& [h, m, s] : {std::tuple{0, 0, 0}, std::tuple{23, 59, 59}, std::tuple{2, 0, 0}}) {
        // Starts at -1, which no valid time contains, so a part that was not written shows up.
        int hour = -1;
        int minute = -1;
        int second = -1;
        ASSERT_TRUE(parseSegmentName(segmentName(h, m, s), hour, minute, second)) << segmentName(h, m, s);
        EXPECT_EQ(std::tuple(hour, minute, second), std::tuple(h, m, s));
    }
    int hour = -1;
    int minute = -1;
    int second = -1;
    // Covers minute and second out of range, a wrong separator, too few and too many digits, a
    // letter and the empty name.
    for (const char* name : {"10-60-00", "10-00-60", "10:00:00", "10-00-0", "10-00-000", "1a-00-00", ""})
        EXPECT_FALSE(parseSegmentName(name, hour, minute, second)) << name;
    EXPECT_EQ(hour, -1) << "nothing is handed back for a name that is not one";
    // The side file's name appends .dat to the full name and keeps the mp3, so segments of the
    // same time but different format do not share one.
    EXPECT_EQ(waveformPathOf("/srv/rec/2026-03-09/10-00-00.mp3"), "/srv/rec/2026-03-09/10-00-00.mp3.dat");
    EXPECT_EQ(pathExtension("/srv/rec.ts/2026-03-09/plain"), "") << "a dot in a folder name is no extension";
    EXPECT_EQ(pathExtension("/srv/rec/2026-03-09/10-00-00.MP3"), "mp3");
}

TEST(ArchiveLayoutTest, OnlySegmentNamesAndTheirSideFilesAreArchiveFiles)
{
    // Minutes are range-checked but the hour is not: 99-30-00.ts is a segment, 10-60-00.wav is
    // not. The media extension may have any case, while the .dat of a side file must be lower
    // case. One .dat is taken off and the rest must be a segment name, so 10-00-00.dat and
    // 10-00-00.wav.dat.dat are both Other.
    const std::pair<const char*, ArchiveFileName> cases[] = {
        {"10-00-00.wav", ArchiveFileName::Segment},      {"23-59-59.MP3", ArchiveFileName::Segment},
        {"99-30-00.ts", ArchiveFileName::Segment},       {"10-00-00.wav.dat", ArchiveFileName::SideFile},
        {"10-00-00.Ogg.dat", ArchiveFileName::SideFile}, {"10-00-00.wav.DAT", ArchiveFileName::Other},
        {"10-00-00.dat", ArchiveFileName::Other},        {"10-00-00.txt.dat", ArchiveFileName::Other},
        {"10-00-00.wav.tmp", ArchiveFileName::Other},    {"10-60-00.wav", ArchiveFileName::Other},
        {"10-00-00", ArchiveFileName::Other},            {"x10-00-00.wav", ArchiveFileName::Other},
        {"passwd", ArchiveFileName::Other},              {"secret.key", ArchiveFileName::Other},
        {"settings.json", ArchiveFileName::Other},       {"ui_password.dat", ArchiveFileName::Other},
        {"recording_state.json", ArchiveFileName::Other}, {".wav", ArchiveFileName::Other},
        {"10-00-00.wav.dat.dat", ArchiveFileName::Other}, {"", ArchiveFileName::Other},
    };
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(archiveFileNameKind(name), kind) << name;
}

} // namespace
