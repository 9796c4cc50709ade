// The built program as root, and a local user without privileges who made a folder of its
// own a channel's recording folder: while that user swaps symbolic links in and out of the
// folder as fast as it can, no route that reads an archive file ever answers with the
// content of a file the user may not read.
#include "kit/HttpTestClient.h"
#include "kit/LoggerInstance.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/WavBuilder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kUser = 65534; // nobody
constexpr gid_t kGroup = 65534;
const std::string kMarker = "S3CRS3CRS3CRS3CR"; // a frame of the secret WAV is "S3CR"

std::string today()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// A 16-bit stereo WAV of two seconds whose every frame is the four bytes given.
std::vector<std::uint8_t> wavOf(const std::string& frame)
{
    std::vector<std::uint8_t> samples;
    for (int i = 0; i < 2 * 48000; ++i)
        samples.insert(samples.end(), frame.begin(), frame.end());
    return WavBuilder().fmt(1, 2, 48000, 16).data(samples).bytes();
}

void save(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    kit::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

// The user's side, as it would script it: in its own folder, the segment and its side file
// (root's own, put there for it) step aside for links to the secret and come back again, and
// the date folder becomes a link to the secret's folder and back, over and over until the
// time is up.
const char* const kSwapper = R"(
import os, sys, time
root, day, secret_dir, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
folder = os.path.join(root, day)
names = ["10-00-00.wav", "10-00-00.wav.dat"]
end = time.time() + seconds
while time.time() < end:
    for name in names:
        os.rename(os.path.join(folder, name), os.path.join(folder, ".own-" + name))
        os.symlink(os.path.join(secret_dir, name), os.path.join(folder, ".link"))
        os.rename(os.path.join(folder, ".link"), os.path.join(folder, name))
    for name in names:
        os.rename(os.path.join(folder, ".own-" + name), os.path.join(folder, name))
    os.rename(folder, os.path.join(root, ".day"))
    os.symlink(secret_dir, folder)
    os.unlink(folder)
    os.rename(os.path.join(root, ".day"), folder)
)";

TEST(LinkSwapE2E, ALocalUserSwappingLinksInItsRecordingFolderNeverReadsAnotherFile)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("a private network namespace: " + kit::privateNetworkFailure());
    if (::geteuid() != 0)
        KIT_MISSING_PREREQUISITE("root, to run the program as root and the swapper as another user");
    KIT_REQUIRE_TOOLS("setpriv");
    // Debian's own: another user may not run one from root's home (pyenv and the like).
    const std::string python = "/usr/bin/python3";
    if (::access(python.c_str(), X_OK) != 0)
        KIT_MISSING_PREREQUISITE(python + " is not installed (scripts/install-deps.sh brings it)");

    kit::TempDir tmp;
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The secret: files of root's that only root may read, named like segments.
    const std::string secretDir = tmp / "private";
    save(secretDir + "/10-00-00.wav", wavOf("S3CR"));
    kit::writeFile(secretDir + "/10-00-00.wav.dat", kMarker + kMarker);
    fs::permissions(secretDir, fs::perms::owner_all);
    for (const char* name : {"/10-00-00.wav", "/10-00-00.wav.dat"})
        fs::permissions(secretDir + name, fs::perms::owner_read | fs::perms::owner_write);

    // The user's folders, holding a segment and a side file the service recorded there (its
    // own: a file of the user's, or one with a second link, is never served).
    const std::string own = tmp / "user";
    const std::string day = today();
    save(own + "/" + day + "/10-00-00.wav", wavOf(std::string(4, '\0')));
    kit::writeFile(own + "/" + day + "/10-00-00.wav.dat", std::string(24, '\0'));
    for (const std::string& folder : {own, own + "/" + day})
        ASSERT_EQ(::chown(folder.c_str(), kUser, kGroup), 0) << folder;

    kit::LoggerInstance logger(tmp / "root", R"({"channels":{"ch1":{"enabled":false}}})");
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    // The user makes its folder a channel's recording folder: loopback needs no login.
    const HttpTestClient local(9157);
    ASSERT_EQ(local.post("/api/settings", R"({"channels":{"mine":{"enabled":false,"sourceType":"soundcard","recordingPath":")" + own + R"("}}})")
                  .status,
              200);

    const std::string segment = own + "/" + day + "/10-00-00.wav";
    const std::vector<std::string> targets = {
        "/api/audio/segment?path=" + segment,
        "/api/audio/waveform?path=" + segment,
        "/api/export?sourcePath=" + segment + "&startSecs=0&endSecs=1",
        "/api/export/span?channel=mine&from=" + day + "T10:00:00&to=" + day + "T10:00:01",
    };
    kit::Process swapper(kit::findProgram("setpriv"),
                         {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kGroup), "--clear-groups",
                          "--", python, "-c", kSwapper, own, day, secretDir, "20"},
                         {}, tmp / "swapper.log");

    std::mutex mutex;
    std::map<std::string, int> leaked;
    std::map<std::string, int> served; // answers that held the segment itself
    int answers = 0;
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            for (size_t i = c; std::chrono::steady_clock::now() < end; ++i) {
                const std::string& target = targets[i % targets.size()];
                const HttpReply reply = local.get(target);
                const std::string route = target.substr(0, target.find('?'));
                std::lock_guard<std::mutex> lock(mutex);
                ++answers;
                if (reply.body.find(kMarker) != std::string::npos)
                    ++leaked[route];
                else if (reply.status == 200)
                    ++served[route];
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(swapper.wait(5s), 0) << swapper.output();

    std::string tally;
    for (const std::string& target : targets) {
        const std::string route = target.substr(0, target.find('?'));
        tally += route + ": " + std::to_string(leaked[route]) + " leaked, " + std::to_string(served[route])
                 + " served the segment itself\n";
    }
    std::cout << answers << " answers in 20 s\n" << tally;
    for (const std::string& target : targets) {
        const std::string route = target.substr(0, target.find('?'));
        EXPECT_EQ(leaked[route], 0) << answers << " answers in 20 s\n" << tally;
        EXPECT_GT(served[route], 0) << "the race ran while the route served\n" << tally;
    }
}

} // namespace
