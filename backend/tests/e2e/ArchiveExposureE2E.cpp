// The built program, in its own network namespace, as someone with a session meets it: it
// will not record into /etc or its data folder, and its media routes serve no file but the
// archive's own, however the settings file or the archive was tampered with. Also the
// service as its packaging runs it: the systemd unit, and the program as a user of its own.
#include "kit/HttpTestClient.h"
#include "kit/HttpTestServer.h"
#include "kit/LoggerInstance.h"
#include "kit/MediaFixture.h"
#include "kit/TsFixture.h"
#include "kit/Prerequisite.h"
#include "kit/StudioFeed.h"
#include "kit/TempDir.h"
#include "kit/Wait.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kWebPort = 9157;

// The local date of now plus some days, as a date folder names it (the retention worker
// purges folders of past dates at start-up).
std::string localDate(int daysAhead)
{
    const std::time_t when = std::time(nullptr) + daysAhead * 86400;
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}


class ArchiveExposureE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kit::inPrivateNetwork())
            KIT_MISSING_PREREQUISITE("a private network namespace: " + kit::privateNetworkFailure());
    }

    kit::TempDir tmp;
    std::string root = tmp / "root";
    std::string data = kit::LoggerInstance::dataFolder(root);
    std::string day = data + "/archive/ch1/" + localDate(0);
};

TEST_F(ArchiveExposureE2E, ASessionCanNeitherRecordIntoNorReadTheSystemOrTheDataFolder)
{
    // Planted as an older version or a hand-edited settings file may have stored them, and
    // links planted in the archive itself.
    fs::create_symlink("/etc", tmp / "etc-link");
    const std::string settings = R"({"channels":{"ch1":{"enabled":false},
        "etc":{"enabled":false,"recordingPath":"/etc"},
        "link":{"enabled":false,"recordingPath":")" + tmp / "etc-link" + R"("},
        "data":{"enabled":false,"recordingPath":")" + data + R"("}},
        "controlApiToken":"planted-token"})";
    kit::LoggerInstance logger(root, settings, {}, {{"VEXMORA_TEST_REMOTE_CLIENTS", "127.0.0.2"}});
    kit::writeFile(day + "/10-00-00.wav", "RIFF a segment");
    fs::create_symlink("/etc/passwd", day + "/10-00-01.wav");
    fs::create_symlink(data + "/secret.key", day + "/10-00-02.wav");
    fs::create_symlink(data + "/settings.json", day + "/10-00-03.wav.dat");
    const std::string linkedDay = data + "/archive/ch1/" + localDate(1);
    fs::create_symlink("/etc", linkedDay);
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();

    const HttpTestClient local(kWebPort);
    ASSERT_EQ(local.post("/api/password", R"({"password":"correct horse"})").status, 200);
    HttpTestClient remote(kWebPort, "127.0.0.2");
    remote.sessionCookie = remote.post("/api/login", R"({"password":"correct horse"})").sessionToken();
    ASSERT_FALSE(remote.sessionCookie.empty());

    for (const auto& [channels, error] : std::vector<std::pair<std::string, std::string>>{
             {R"({"ch1":{"sourceType":"soundcard","recordingPath":"/etc"}})", "channels.ch1.recordingPath: '/etc' is the system folder /etc"},
             {R"({"ch1":{"sourceType":"soundcard","recordingPath":")" + data + R"("}})",
              "channels.ch1.recordingPath: '" + data + "' is the program's data folder"},
         }) {
        const HttpReply refused = remote.post("/api/settings", R"({"channels":)" + channels + "}");
        EXPECT_EQ(refused.status, 400) << channels;
        EXPECT_EQ(refused.errorText(), error);
    }
    // A patch the program takes seals the token, so the key file exists.
    ASSERT_EQ(remote.post("/api/settings", R"({"udpEnabled":false})").status, 200);
    ASSERT_TRUE(fs::exists(data + "/secret.key"));
    ASSERT_TRUE(fs::exists(data + "/ui_password.dat"));

    const std::vector<std::string> forbidden = {
        "/etc/passwd",
        "/etc/hostname",
        data + "/secret.key",
        data + "/settings.json",
        data + "/ui_password.dat",
        data + "/archive/../secret.key",
        day + "/10-00-01.wav",
        day + "/10-00-02.wav",
        day + "/10-00-03.wav",
        linkedDay + "/passwd",
        tmp / "etc-link/passwd",
    };
    for (const char* route : {"/api/media/segment", "/api/audio/segment", "/api/video/segment", "/api/audio/waveform",
                              "/api/waveform"}) {
        for (const std::string& path : forbidden) {
            const HttpReply reply = remote.get(std::string(route) + "?path=" + path);
            EXPECT_EQ(reply.status, 404) << route << " " << path;
            EXPECT_EQ(reply.body.find("root:"), std::string::npos) << route << " " << path;
        }
    }
    const HttpReply served = remote.get("/api/media/segment?path=" + day + "/10-00-00.wav");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "RIFF a segment");
    EXPECT_NE(logger.output().find("Ignoring channel 'etc' recordingPath '/etc' as an archive root: '/etc' is the "
                                   "system folder /etc"),
              std::string::npos);
}

// The archive folder gets a channel's folder's checks: the settings refuse a relative one, a
// system folder and the data folder, and one planted in the settings file by hand records
// nothing there; the channel says why until a usable folder is set.
TEST_F(ArchiveExposureE2E, AnArchiveFolderInTheDataOrASystemFolderIsRefusedAndNotRecordedInto)
{
    if (!kit::haveFfmpeg())
        KIT_MISSING_PREREQUISITE("ffmpeg is not installed; the stream is made with it");
    kit::HttpTestServer radio;
    radio.route("/radio", kit::endlessBroadcast(kit::toneFixture("mp3", 2.0, 48000, 2)));
    kit::LoggerInstance logger(root, R"({"archiveDir":")" + data + R"(","channels":{"radio":{"sourceType":"stream",
        "streamUrl":")" + radio.url("/radio") + R"(","format":"pcm16"}}})");
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    const HttpTestClient local(kWebPort);

    for (const auto& [folder, error] : std::vector<std::pair<std::string, std::string>>{
             {"123", "archiveDir: '123' is not an absolute path"},
             {"/", "archiveDir: '/' is the root of the file system"},
             {"/etc", "archiveDir: '/etc' is the system folder /etc"},
             {"/proc", "archiveDir: '/proc' is the system folder /proc"},
             {data, "archiveDir: '" + data + "' is the program's data folder"},
             {data + "/keys", "archiveDir: '" + data + "/keys' lies in the program's data folder " + data},
             {tmp.path(), "archiveDir: '" + tmp.path() + "' holds the program's data folder " + data},
         }) {
        const HttpReply refused = local.post("/api/settings", R"({"archiveDir":")" + folder + R"("})");
        EXPECT_EQ(refused.status, 400) << folder;
        EXPECT_EQ(refused.errorText(), error);
    }
    ASSERT_EQ(local.post("/api/recording/start", R"({"channelId":"radio"})").status, 200);
    const std::string why = "refusing to record there: '" + data + "' is the program's data folder";
    std::string error;
    EXPECT_TRUE(kit::waitUntil(
        [&] {
            const Poco::JSON::Object::Ptr state = local.get("/api/recording/state").json();
            error = state && state->isObject("radio") ? state->getObject("radio")->optValue<std::string>("error", "")
                                                      : std::string();
            return error.find(why) != std::string::npos;
        },
        20s))
        << error << "\n" << logger.output();
    for (const auto& entry : fs::recursive_directory_iterator(data))
        EXPECT_NE(entry.path().extension(), ".wav") << entry.path();

    // The default archive folder, shown by the settings page, may be posted back as it is.
    ASSERT_EQ(local.post("/api/settings", R"({"archiveDir":")" + data + R"(/archive"})").status, 200);
    EXPECT_TRUE(kit::folderGrows(data + "/archive/radio", 48000, 20s)) << logger.output();
}

// The units the packaging installs: systemd reads them without a complaint.
TEST(ServiceUnitE2E, TheUnitPassesSystemdAnalyzeVerify)
{
    KIT_REQUIRE_TOOLS("systemd-analyze", "pulseaudio");
    kit::TempDir tmp;
    std::vector<std::string> copies;
    for (const std::string name : {"vexmora-logger.service", "vexmora-logger-pulse.service"}) {
        // The logger's unit names the installed program and both name the installed manual
        // page; verify checks that they exist, so the copy names the built program and no page.
        std::ifstream in(std::string(VEXMORA_TESTS_DIR) + "/../../packaging/" + name);
        ASSERT_TRUE(in) << "packaging/" << name;
        std::string unit;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Documentation=", 0) != 0)
                unit += (line.rfind("ExecStart=/usr/bin/vexmora-logger", 0) == 0 ? "ExecStart=" + kit::loggerBinary() : line)
                    + "\n";
        copies.push_back(tmp.write(name, unit));
    }
    std::vector<std::string> args{"verify"};
    args.insert(args.end(), copies.begin(), copies.end());
    kit::Process verify(kit::findProgram("systemd-analyze"), args, {}, tmp / "verify.log");
    EXPECT_EQ(verify.wait(60s), 0) << verify.output();
    EXPECT_EQ(verify.output(), "") << "every complaint of systemd, warnings included";
}

// The service runs as a user of its own: unprivileged, owning its data folder and reaching
// the sound server through its socket.
TEST(UnprivilegedServiceE2E, RecordsFromPulseAudioAsAUserOwningItsDataFolder)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("a private network namespace: " + kit::privateNetworkFailure());
    if (::geteuid() != 0)
        KIT_MISSING_PREREQUISITE("root, to start the program as another user");
    KIT_REQUIRE_TOOLS("setpriv");
    constexpr uid_t kUser = 65534; // nobody, which no file of the test kit belongs to
    constexpr gid_t kGroup = 65534;

    kit::TempDir tmp;
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    kit::StudioFeed studio{tmp / "pulse"};
    if (!studio.serverUp())
        KIT_MISSING_PREREQUISITE(studio.whyNot());
    ASSERT_TRUE(studio.feeding());

    const std::string root = tmp / "root";
    const std::string data = kit::LoggerInstance::dataFolder(root);
    std::map<std::string, std::string> env = studio.clientEnv();
    env["HOME"] = root;
    kit::LoggerInstance logger(root, R"({"channels":{"ch1":{"deviceName":"Studio Feed A","format":"pcm16"}}})", {},
                               env);
    kit::writeFile(data + "/recording_state.json", R"({"recording":[{"channelId":"ch1","deviceName":"Studio Feed A",)"
                                                   R"("channels":2,"sampleRate":48000,"bitDepth":16}]})");
    ASSERT_EQ(kit::giveTree(root, kUser, kGroup), "");
    logger.runThrough({kit::findProgram("setpriv"), "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kGroup),
                       "--clear-groups", "--"});
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();

    struct stat self {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(logger.process().pid())).c_str(), &self), 0);
    EXPECT_EQ(self.st_uid, kUser) << "the program runs as the unprivileged user";
    std::string segment;
    ASSERT_TRUE(kit::waitUntil(
        [&] {
            if (!fs::is_directory(data + "/archive"))
                return false;
            for (const auto& e : fs::recursive_directory_iterator(data + "/archive"))
                if (e.path().extension() == ".wav" && e.file_size() >= 44 + 2 * 48000 * 2 * 2)
                    segment = e.path().string();
            return !segment.empty();
        },
        20s))
        << logger.output();
    struct stat file {};
    ASSERT_EQ(::stat(segment.c_str(), &file), 0);
    EXPECT_EQ(file.st_uid, kUser) << "its recordings belong to it";
    EXPECT_EQ(logger.output().find("INCOMING AUDIO IS BEING DISCARDED"), std::string::npos) << logger.output();
}

} // namespace
