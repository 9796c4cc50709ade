// The service unit's confinement against a real recording run, where systemd cannot run the
// unit (it is not PID 1 here): the program runs as an unprivileged user with no capability
// in its bounding set and no new privileges, under the unit's UMask, and under a seccomp
// filter built from the unit's SystemCallFilter, SystemCallErrorNumber and
// RestrictAddressFamilies (tools/UnitSandbox.cpp, which also does what
// SystemCallArchitectures, RestrictNamespaces, LockPersonality and RestrictSUIDSGID do). It
// records a sound card and a network stream, and what it makes is closed to other users.
#include "kit/HttpTestServer.h"
#include "kit/LoggerInstance.h"
#include "kit/MediaFixture.h"
#include "kit/Prerequisite.h"
#include "kit/Process.h"
#include "kit/StudioFeed.h"
#include "kit/TempDir.h"
#include "kit/Wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The [Service] settings of the unit file, by name (the last one of a name counts).
std::map<std::string, std::string> unitSettings()
{
    std::map<std::string, std::string> settings;
    std::ifstream in(VEXMORA_UNIT_FILE);
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos && line[0] != '#')
            settings[line.substr(0, eq)] = line.substr(eq + 1);
    return settings;
}

// The system calls of the sets named (as systemd-analyze lists them, nested sets expanded),
// with @default, which systemd always allows.
std::set<std::string> systemCallsOf(const std::string& filter, const std::string& listing)
{
    std::map<std::string, std::vector<std::string>> groups;
    std::string group;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] == '#')
            continue;
        if (start == 0)
            group = line;
        else
            groups[group].push_back(line.substr(start));
    }
    std::set<std::string> calls;
    const std::function<void(const std::string&)> expand = [&](const std::string& name) {
        if (name[0] != '@') {
            calls.insert(name);
            return;
        }
        for (const std::string& member : groups[name])
            expand(member);
    };
    std::istringstream names(filter + " @default");
    for (std::string name; names >> name;)
        expand(name);
    return calls;
}

int familyNumber(const std::string& name)
{
    static const std::map<std::string, int> numbers = {
        {"AF_UNIX", AF_UNIX}, {"AF_INET", AF_INET}, {"AF_INET6", AF_INET6}, {"AF_NETLINK", AF_NETLINK}};
    const auto it = numbers.find(name);
    return it == numbers.end() ? -1 : it->second;
}

// The newest file below `folder` with the extension, and its size; empty when there is none.
std::string grownSegment(const std::string& folder, std::uintmax_t atLeast)
{
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return std::string();
    for (const auto& e : fs::recursive_directory_iterator(folder, error))
        if (e.path().extension() == ".wav" && e.file_size(error) >= atLeast)
            return e.path().string();
    return std::string();
}

TEST(UnitConfinementE2E, RecordsASoundCardAndAStreamUnderTheUnitsFilterAndUmask)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("a private network namespace: " + kit::privateNetworkFailure());
    if (::geteuid() != 0)
        KIT_MISSING_PREREQUISITE("root, to start the program as another user");
    KIT_REQUIRE_TOOLS("setpriv", "systemd-analyze");
    constexpr uid_t kUser = 65534;
    constexpr gid_t kGroup = 65534;
    std::map<std::string, std::string> unit = unitSettings();
    ASSERT_EQ(unit["UMask"], "0027");
    ASSERT_EQ(unit["SystemCallErrorNumber"], "EPERM");
    ASSERT_EQ(unit["SystemCallArchitectures"], "native");
    ASSERT_EQ(unit["CapabilityBoundingSet"], "");
    ASSERT_FALSE(unit["SystemCallFilter"].empty());

    kit::TempDir tmp;
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    kit::Process listing(kit::findProgram("systemd-analyze"), {"syscall-filter"}, {}, tmp.file("syscalls.txt"));
    ASSERT_EQ(listing.wait(30s), 0) << listing.output();
    std::string allowed;
    for (const std::string& call : systemCallsOf(unit["SystemCallFilter"], listing.output()))
        allowed += call + "\n";
    kit::writeFile(tmp.file("allowed.txt"), allowed);
    std::string families;
    std::istringstream familyNames(unit["RestrictAddressFamilies"]);
    for (std::string name; familyNames >> name;) {
        ASSERT_GE(familyNumber(name), 0) << name;
        families += (families.empty() ? "" : ",") + std::to_string(familyNumber(name));
    }

    kit::StudioFeed studio{tmp / "pulse"};
    if (!studio.serverUp())
        KIT_MISSING_PREREQUISITE(studio.whyNot());
    ASSERT_TRUE(studio.feeding());
    const auto& mp3 = kit::toneFixture("mp3", 4.0, 44100, 2);
    kit::HttpTestServer host;
    kit::HttpTestReply radio = kit::HttpTestReply::endless(mp3.bytes, mp3.bytesPerSecond());
    radio.contentType = mp3.contentType;
    host.route("/radio.mp3", radio);

    const std::string root = tmp / "root";
    const std::string data = kit::LoggerInstance::dataFolder(root);
    std::map<std::string, std::string> env = studio.clientEnv();
    env["HOME"] = root;
    kit::LoggerInstance logger(root, R"({"channels":{"ch1":{"sourceType":"soundcard","deviceName":"Studio Feed A",)"
                                     R"("format":"pcm16"},"radio":{"sourceType":"stream","format":"pcm16","streamUrl":")"
                                         + host.url("/radio.mp3") + R"("}}})",
                               {}, env);
    kit::writeFile(data + "/recording_state.json",
                   R"({"recording":[{"channelId":"ch1","deviceName":"Studio Feed A","channels":2,"sampleRate":48000,)"
                   R"("bitDepth":16},{"channelId":"radio"}]})");
    ASSERT_EQ(kit::giveTree(root, kUser, kGroup), "");
    logger.runThrough({kit::findProgram("setpriv"), "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kGroup),
                       "--clear-groups", "--bounding-set=-all", "--inh-caps=-all", "--no-new-privs", "--",
                       VEXMORA_UNIT_SANDBOX, unit["UMask"], std::to_string(EPERM), tmp.file("allowed.txt"), families, "--"});
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();

    // Two seconds of each source in its segment.
    const std::string archive = data + "/archive";
    std::string card;
    std::string stream;
    EXPECT_TRUE(kit::waitUntil([&] { return !(card = grownSegment(archive + "/ch1", 44 + 2 * 48000 * 4)).empty(); },
                               20s))
        << logger.output();
    EXPECT_TRUE(kit::waitUntil([&] { return !(stream = grownSegment(archive + "/radio", 44 + 2 * 44100 * 4)).empty(); },
                               20s))
        << logger.output();
    EXPECT_EQ(logger.output().find("INCOMING AUDIO IS BEING DISCARDED"), std::string::npos) << logger.output();
    logger.process().signal(SIGTERM);
    EXPECT_EQ(logger.process().wait(20s), 0) << logger.output();
    // What it made (the side files at the end) is its own and its group's.
    for (const std::string& segment : {card, stream}) {
        if (segment.empty())
            continue;
        for (const std::string& path : {segment, segment + ".dat"}) {
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
        }
        for (const fs::path& folder : {fs::path(segment).parent_path(), fs::path(segment).parent_path().parent_path()}) {
            struct stat st {};
            ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
            EXPECT_EQ(st.st_mode & 07777, 0750u) << folder;
        }
    }
    std::cout << systemCallsOf(unit["SystemCallFilter"], listing.output()).size() << " system calls allowed, families "
              << families << std::endl;
}

} // namespace
