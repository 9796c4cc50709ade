// The built program as root against links planted where others may write: a channel folder
// of the archive that is a link, a channel's recording folder that is one, the newest segment
// swapped for a link or a second hard link, files of another user. Root-only decoy files hold
// a marker; the program deletes, rewrites and serves none of them, while the same passes still
// purge, repair and serve what is the archive's own.
#include "kit/FakeTime.h"
#include "kit/HttpTestClient.h"
#include "kit/LoggerInstance.h"
#include "kit/Prerequisite.h"
#include "kit/SoundCardProgram.h"
#include "kit/TempDir.h"
#include "kit/Wait.h"
#include "kit/WavBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kUser = 65534; // nobody
const std::string kMarker = "D3C0D3C0D3C0D3C0";

// Two seconds of 16-bit stereo whose every frame is `frame`; with `killed`, the sizes a killed
// writer leaves (data declared empty), which the start-up repair sets right.
std::string wav(const std::string& frame, bool killed)
{
    std::vector<std::uint8_t> samples;
    for (int i = 0; i < 2 * 48000; ++i)
        samples.insert(samples.end(), frame.begin(), frame.end());
    WavBuilder builder;
    builder.fmt(1, 2, 48000, 16);
    if (killed)
        builder.data(samples, 0u);
    else
        builder.data(samples);
    const std::vector<std::uint8_t> bytes = builder.bytes();
    return std::string(bytes.begin(), bytes.end());
}

// A file only root may read or write.
void rootOnly(const std::string& path, const std::string& content)
{
    kit::writeFile(path, content);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ArchiveLinkAttackE2E, RetentionRepairAndTheMediaRoutesNeverGoThroughALinkNorServeAnotherUsersFile)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("a private network namespace: " + kit::privateNetworkFailure());
    if (::geteuid() != 0)
        KIT_MISSING_PREREQUISITE("root, to run the program as root and give files to another user");
    kit::TempDir tmp;
    const std::string archive = tmp / "archive";
    const std::string decoys = tmp / "decoys"; // root's own, outside every archive folder
    const std::string secret = wav(kMarker.substr(0, 4), true);

    // Retention: archive/evil is a link to a folder of dated decoys, and so is the recording
    // folder of the channel "linked"; the expired dates of "old" and of the folder "zzz" (of no
    // channel, and listed after "evil") are the archive's own and go.
    rootOnly(decoys + "/dated/2020-01-01/10-00-00.wav", secret);
    fs::create_directories(archive);
    fs::create_symlink(decoys + "/dated", archive + "/evil");
    fs::create_symlink(decoys + "/dated", tmp / "linked");
    kit::writeFile(archive + "/old/2020-01-01/10-00-00.wav", wav("oldd", false));
    kit::writeFile(archive + "/zzz/2020-01-01/10-00-00.wav", wav("zzzz", false));

    // Repair: the newest segment of ch1 is a link to a killed root-only file, that of ch2 a
    // second hard link to one; ch3's is a killed segment of its own, which is repaired.
    rootOnly(archive + "/ch1/secret.wav", secret);
    fs::create_directories(archive + "/ch1/2026-01-02");
    fs::create_symlink("../secret.wav", archive + "/ch1/2026-01-02/10-00-00.wav");
    rootOnly(decoys + "/hard.wav", secret);
    fs::create_directories(archive + "/ch2/2026-01-02");
    fs::create_hard_link(decoys + "/hard.wav", archive + "/ch2/2026-01-02/10-00-00.wav");
    kit::writeFile(archive + "/ch3/2026-01-02/10-00-00.wav", wav("ch3!", true));

    // Serving: below ch1 a hard link to a root-only decoy, a file of another user, and the
    // channel's own segment.
    rootOnly(decoys + "/served.wav", wav(kMarker.substr(0, 4), false));
    fs::create_directories(archive + "/ch1/2026-01-01");
    fs::create_hard_link(decoys + "/served.wav", archive + "/ch1/2026-01-01/11-00-00.wav");
    kit::writeFile(archive + "/ch1/2026-01-01/12-00-00.wav", wav("S3CR", false));
    ASSERT_EQ(::chown((archive + "/ch1/2026-01-01/12-00-00.wav").c_str(), kUser, kUser), 0);
    kit::writeFile(archive + "/ch1/2026-01-01/13-00-00.wav", wav("own!", false));

    const std::string kept = R"("enabled":false,"sourceType":"soundcard","retentionDays":36500)";
    kit::LoggerInstance logger(tmp / "root", R"({"archiveDir":")" + archive + R"(","channels":{
        "ch1":{)" + kept + R"(},"ch2":{)" + kept + R"(},"ch3":{)" + kept + R"(},
        "old":{"enabled":false,"sourceType":"soundcard","retentionDays":1},
        "linked":{"enabled":false,"sourceType":"soundcard","retentionDays":1,"recordingPath":")"
                                                     + tmp / "linked" + R"("}}})");
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();

    // The start's retention pass went past every folder of the archive.
    ASSERT_TRUE(kit::waitUntil([&] { return !fs::exists(archive + "/zzz/2020-01-01"); }, 20s)) << logger.output();
    EXPECT_FALSE(fs::exists(archive + "/old/2020-01-01"));
    EXPECT_EQ(kit::readFile(decoys + "/dated/2020-01-01/10-00-00.wav"), secret);
    EXPECT_TRUE(fs::is_symlink(archive + "/evil"));

    // The repair, done before the web port opened, rewrote no decoy and set ch3's sizes.
    EXPECT_EQ(kit::readFile(archive + "/ch1/secret.wav"), secret);
    EXPECT_EQ(kit::readFile(decoys + "/hard.wav"), secret);
    EXPECT_EQ(kit::readFile(archive + "/ch3/2026-01-02/10-00-00.wav"), wav("ch3!", false));
    EXPECT_NE(logger.output().find("Repaired " + archive + "/ch3/2026-01-02/10-00-00.wav"), std::string::npos)
        << logger.output();

    const HttpTestClient local(9157);
    const struct {
        std::string path;
        bool served;
    } segments[] = {
        {archive + "/ch1/2026-01-01/11-00-00.wav", false}, // a second hard link
        {archive + "/ch1/2026-01-01/12-00-00.wav", false}, // another user's file
        {archive + "/ch1/2026-01-02/10-00-00.wav", false}, // a link
        {tmp / "linked/2020-01-01/10-00-00.wav", false},   // below a channel folder that is a link
        {archive + "/evil/2020-01-01/10-00-00.wav", false},
        {archive + "/ch1/2026-01-01/13-00-00.wav", true},
    };
    for (const auto& s : segments) {
        for (const std::string route : {"/api/audio/segment?path=", "/api/export?startSecs=0&endSecs=1&sourcePath="}) {
            const HttpReply reply = local.get(route + s.path);
            EXPECT_EQ(reply.status == 200, s.served) << route << s.path << " " << reply.status;
            EXPECT_EQ(reply.body.find(kMarker), std::string::npos) << route << s.path;
            EXPECT_EQ(reply.body.find("S3CRS3CR"), std::string::npos) << route << s.path;
        }
    }
}

// The recorder as root, its channel's recording folder owned by another user, who made the
// date folder of today and of tomorrow links to root's own folders (tomorrow's needs no race):
// nothing is created through either, the channel says why, and a channel beside it records
// on into both days.
class RecorderLinkAttackE2E : public kit::SoundCardProgram {
protected:
    RecorderLinkAttackE2E()
        : SoundCardProgram(true)
    {
    }
};

TEST_F(RecorderLinkAttackE2E, NoSegmentIsCreatedThroughTodaysOrTomorrowsDateFolderLink)
{
    if (::geteuid() != 0)
        KIT_MISSING_PREREQUISITE("root, to run the program as root and give a folder to another user");
    ASSERT_GE(loadStudioSource(), 0);
    kit::PipeFeeder feeder(studioFifo(), 2, 48000, kit::PipeFeeder::counter());
    const std::string user = tmp / "user";
    const std::string own = tmp / "own";
    fs::create_directories(user);
    ASSERT_EQ(::chown(user.c_str(), kUser, kUser), 0);
    for (const char* day : {"2026-03-10", "2026-03-11"}) {
        fs::create_directories(tmp / ("decoy-" + std::string(day)));
        fs::permissions(tmp / ("decoy-" + std::string(day)), fs::perms::owner_all);
        fs::create_symlink(tmp / ("decoy-" + std::string(day)), user + "/" + day);
        ASSERT_EQ(::lchown((user + "/" + day).c_str(), kUser, kUser), 0);
    }
    fs::create_directories(kit::LoggerInstance::dataFolder(root()));
    kit::writeFile(statePath(), R"({"recording":[)"
                                R"({"channelId":"ch1","deviceName":"Studio Feed A","channels":2,"sampleRate":48000,"bitDepth":16},)"
                                R"({"channelId":"ch2","deviceName":"Studio Feed A","channels":2,"sampleRate":48000,"bitDepth":16}]})");
    const std::string channel = R"("sourceType":"soundcard","deviceName":"Studio Feed A","format":"pcm16","recordingPath":")";
    std::map<std::string, std::string> env = pulse.clientEnv();
    const auto midnight = std::chrono::sys_days{std::chrono::year{2026} / 3 / 11};
    for (const auto& [name, value] : kit::fakeTimeEnv(midnight - 8s, "UTC"))
        env[name] = value;
    kit::LoggerInstance logger(root(), R"({"archiveDir":")" + archive() + R"(","channels":{"ch1":{)" + channel + user
                                           + R"("},"ch2":{)" + channel + own + R"("}}})",
                               {}, env);
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();

    const HttpTestClient local(9157);
    const auto shows = [&](const std::string& day) {
        // The state names folders inside the channel's folder relative to it.
        return local.get("/api/recording/state").body.find("'" + day + "/': " + day
                                                           + " is a symbolic link, which is never followed here")
            != std::string::npos;
    };
    EXPECT_TRUE(kit::waitUntil([&] { return shows("2026-03-10"); }, 20s)) << local.get("/api/recording/state").body;
    // Past midnight, ch2 has a segment of the new day, and ch1 names tomorrow's link.
    ASSERT_TRUE(kit::waitUntil([&] { return fs::exists(own + "/2026-03-11") && !fs::is_empty(own + "/2026-03-11"); }, 30s))
        << logger.output();
    EXPECT_TRUE(kit::waitUntil([&] { return shows("2026-03-11"); }, 20s)) << local.get("/api/recording/state").body;
    EXPECT_FALSE(fs::is_empty(own + "/2026-03-10"));
    for (const char* day : {"2026-03-10", "2026-03-11"}) {
        EXPECT_TRUE(fs::is_empty(tmp / ("decoy-" + std::string(day)))) << day;
        EXPECT_TRUE(fs::is_symlink(user + "/" + day)) << day;
    }
}

} // namespace
