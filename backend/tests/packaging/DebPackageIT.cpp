// The Debian package as `cpack -G DEB` makes it in the build folder: what it holds, what its
// control file says, and what its maintainer scripts do when dpkg installs, upgrades,
// removes and purges it in a scratch root (chrootless, so the scripts work on the files
// below DPKG_ROOT and start nothing).
#include "kit/Prerequisite.h"
#include "kit/Process.h"
#include "kit/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

struct CommandRun {
    int code;
    std::string output;
};

CommandRun run(const kit::TempDir& tmp, const std::string& program, const std::vector<std::string>& args,
        std::chrono::seconds timeout = 120s)
{
    static int n = 0;
    kit::Process p(program, args, {{"LANG", "C"}}, tmp / ("run-" + std::to_string(++n) + ".log"));
    const int code = p.wait(timeout);
    return {code, p.output()};
}

// The value of a field of the control file as dpkg-deb -f prints it.
std::string field(const kit::TempDir& tmp, const std::string& deb, const std::string& name)
{
    std::string value = run(tmp, "/usr/bin/dpkg-deb", {"-f", deb, name}).output;
    while (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

std::string line(const std::string& file, const std::string& start)
{
    std::istringstream in(kit::readFileOrEmpty(file));
    for (std::string l; std::getline(in, l);)
        if (l.rfind(start, 0) == 0)
            return l;
    return {};
}

class DebPackageIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        KIT_REQUIRE_TOOLS("dpkg-deb", "dpkg", "dpkg-shlibdeps", "file", "lintian");
        const CommandRun made = run(tmp, VEXMORA_CPACK, {"-G", "DEB", "--config", std::string(VEXMORA_BUILD_ROOT) + "/CPackConfig.cmake",
                                                  "-B", tmp / "out"},
                             600s);
        ASSERT_EQ(made.code, 0) << made.output;
        for (const auto& entry : std::filesystem::directory_iterator(tmp / "out"))
            if (entry.path().extension() == ".deb")
                deb = entry.path();
        ASSERT_FALSE(deb.empty()) << made.output;
    }

    // What the package holds and says; its scripts parse.
    void checkContents();
    // No error of lintian's.
    void checkLintian();
    // Installed, upgraded, removed and purged in a scratch root.
    void checkScripts();

    kit::TempDir tmp;
    std::string deb;
};

// One package, made once (cpack takes a while): first what it holds, then what lintian says
// of it, then what its scripts do.
TEST_F(DebPackageIT, HoldsTheProgramAndUnitAndItsScriptsSetUpTheSystemAndKeepTheStationsData)
{
    checkContents();
    checkLintian();
    checkScripts();
}

void DebPackageIT::checkLintian()
{
    const CommandRun lint = run(tmp, "/usr/bin/lintian", {"--fail-on", "error", "--tag-display-limit", "0", deb}, 600s);
    EXPECT_EQ(lint.code, 0) << lint.output;
    std::istringstream in(lint.output);
    for (std::string l; std::getline(in, l);)
        EXPECT_NE(l.rfind("E: ", 0), 0u) << l;
    // Its warnings, for the record of the run.
    std::cout << "lintian:\n" << lint.output << std::flush;
}

void DebPackageIT::checkContents()
{
    EXPECT_EQ(std::filesystem::path(deb).filename(), "vexmora-logger_35.1103_amd64.deb");
    const std::string contents = run(tmp, "/usr/bin/dpkg-deb", {"-c", deb}).output;
    for (const char* entry : {"-rwxr-xr-x root/root", "./usr/bin/vexmora-logger\n", "./usr/lib/systemd/system/vexmora-logger.service\n",
                              "./usr/lib/systemd/system/vexmora-logger-pulse.service\n",
                              "./etc/vexmora-logger/vexmora-logger.properties\n", "./etc/vexmora-logger/pulse.pa\n",
                              "./etc/vexmora-logger/pulse.pa.d/\n", "./usr/share/man/man8/vexmora-logger.8.gz\n",
                              "./usr/share/doc/vexmora-logger/copyright\n", "./usr/share/doc/vexmora-logger/changelog.gz\n",
                              "./usr/share/doc/vexmora-logger/API.md\n", "./usr/share/doc/vexmora-logger/README.md\n"})
        EXPECT_NE(contents.find(entry), std::string::npos) << entry << " in\n" << contents;
    EXPECT_EQ(contents.find("/usr/local/"), std::string::npos) << contents;

    EXPECT_EQ(field(tmp, deb, "Package"), "vexmora-logger");
    EXPECT_EQ(field(tmp, deb, "Version"), "35.1103");
    const std::string depends = field(tmp, deb, "Depends");
    // libavformat is loaded at run time, so no library scan finds it: the RTSP relay and the
    // archive's repair need it all the same; libvlc-bin keeps libVLC's plugin cache.
    for (const char* library : {"libpoco", "libvlc", "libpulse0", "libvorbis", "libssl3", "vlc-plugin-base", "libvlc-bin",
                                "libavformat59", "libsoxr0", "passwd"})
        EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
    // Loaded at run time, when a channel of that format starts: a channel of a configured
    // format must be able to record. The sound server of the companion unit.
    for (const char* library : {"libmp3lame0", "libtwolame0", "pulseaudio"})
        EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
    // Essential packages are there anyway, and named only with a version.
    EXPECT_EQ(depends.find("init-system-helpers"), std::string::npos) << depends;
    EXPECT_EQ(field(tmp, deb, "Recommends"), "ca-certificates");
    const std::string description = field(tmp, deb, "Description");
    EXPECT_EQ(description.find(';'), std::string::npos) << description;

    ASSERT_EQ(run(tmp, "/usr/bin/dpkg-deb", {"-e", deb, tmp / "control"}).code, 0);
    EXPECT_EQ(kit::readFile(tmp / "control/conffiles"),
              "/etc/vexmora-logger/vexmora-logger.properties\n/etc/vexmora-logger/pulse.pa\n");
    ASSERT_EQ(run(tmp, "/usr/bin/dpkg-deb", {"-x", deb, tmp / "files"}).code, 0);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        SCOPED_TRACE(script);
        const std::string path = tmp / "control/" + script;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        const CommandRun parsed = run(tmp, "/bin/sh", {"-n", path});
        EXPECT_EQ(parsed.code, 0) << parsed.output;
    }
    // The unit starts the program where the package puts it.
    const std::string unit = tmp / "files/usr/lib/systemd/system/vexmora-logger.service";
    const std::string exec = line(unit, "ExecStart=");
    ASSERT_FALSE(exec.empty());
    EXPECT_TRUE(std::filesystem::exists(tmp / "files" + exec.substr(std::string("ExecStart=").size()))) << exec;
    EXPECT_EQ(kit::readFile(unit), kit::readFile(std::string(VEXMORA_SOURCE_ROOT) + "/packaging/vexmora-logger.service"));
}

void DebPackageIT::checkScripts()
{
    if (::geteuid() != 0)
        KIT_MISSING_PREREQUISITE("dpkg --root needs root to set the owners of the files it installs");
    const std::string root = tmp / "root";
    for (const char* folder : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "etc"})
        std::filesystem::create_directories(root + "/" + folder);
    kit::writeFile(root + "/var/lib/dpkg/status", "");
    kit::writeFile(root + "/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
    kit::writeFile(root + "/etc/group", "root:x:0:\naudio:x:29:pulse\n");
    // A data folder that a logger run by hand as root left behind.
    const std::string data = root + "/var/lib/Kelvanto/Vexmora/Logger";
    const std::string settings = data + "/settings.json";
    std::filesystem::create_directories(data + "/archive/ch1/2026-01-02");
    kit::writeFile(settings, "{\"channels\":{}}");
    ::chmod(settings.c_str(), 0600);
    kit::writeFile(data + "/archive/ch1/2026-01-02/10-00-00.wav", "RIFF");

    auto dpkg = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--root=" + root, "--force-script-chrootless", "--force-depends", "--log=" + tmp / "dpkg.log"});
        return run(tmp, "/usr/bin/dpkg", args);
    };
    CommandRun installed = dpkg({"-i", deb});
    ASSERT_EQ(installed.code, 0) << installed.output;

    EXPECT_EQ(::access((root + "/usr/bin/vexmora-logger").c_str(), X_OK), 0);
    const std::string account = line(root + "/etc/passwd", "vexmora-logger:");
    ASSERT_FALSE(account.empty()) << kit::readFile(root + "/etc/passwd");
    std::vector<std::string> parts;
    std::istringstream fields(account);
    for (std::string f; std::getline(fields, f, ':');)
        parts.push_back(f);
    ASSERT_EQ(parts.size(), 7u) << account;
    const unsigned uid = static_cast<unsigned>(std::stoul(parts[2]));
    const unsigned gid = static_cast<unsigned>(std::stoul(parts[3]));
    EXPECT_LT(uid, 1000u) << "a system user";
    EXPECT_EQ(parts[5], "/var/lib/Kelvanto/Vexmora/Logger");
    EXPECT_EQ(parts[6], "/usr/sbin/nologin");
    EXPECT_EQ(line(root + "/etc/group", "vexmora-logger:"), "vexmora-logger:x:" + std::to_string(gid) + ":");
    EXPECT_EQ(line(root + "/etc/group", "audio:"), "audio:x:29:pulse,vexmora-logger");

    for (const std::string& path : {data, settings, data + "/archive/ch1/2026-01-02/10-00-00.wav"}) {
        SCOPED_TRACE(path);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
    }
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The log folder of the shipped logging configuration, the account's.
    ASSERT_EQ(::stat((root + "/var/log/vexmora-logger").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_TRUE(std::filesystem::is_regular_file(root + "/etc/vexmora-logger/vexmora-logger.properties"));
    const std::string wants = root + "/etc/systemd/system/multi-user.target.wants/vexmora-logger.service";
    EXPECT_EQ(std::filesystem::read_symlink(wants), "/usr/lib/systemd/system/vexmora-logger.service");

    // An upgrade keeps the one account and touches no file of the station's.
    ::chown(settings.c_str(), 0, 0);
    installed = dpkg({"-i", deb});
    ASSERT_EQ(installed.code, 0) << installed.output;
    std::istringstream passwd(kit::readFile(root + "/etc/passwd"));
    int accounts = 0;
    for (std::string l; std::getline(passwd, l);)
        accounts += l.rfind("vexmora-logger:", 0) == 0;
    EXPECT_EQ(accounts, 1);
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    const CommandRun removed = dpkg({"-r", "vexmora-logger"});
    ASSERT_EQ(removed.code, 0) << removed.output;
    EXPECT_FALSE(std::filesystem::exists(root + "/usr/bin/vexmora-logger"));
    EXPECT_EQ(kit::readFile(settings), "{\"channels\":{}}");
    EXPECT_TRUE(std::filesystem::exists(data + "/archive/ch1/2026-01-02/10-00-00.wav"));
    EXPECT_FALSE(line(root + "/etc/passwd", "vexmora-logger:").empty());
    const CommandRun purged = dpkg({"--purge", "vexmora-logger"});
    ASSERT_EQ(purged.code, 0) << purged.output;
    EXPECT_FALSE(std::filesystem::is_symlink(wants));
    EXPECT_FALSE(std::filesystem::is_symlink(root + "/etc/systemd/system/vexmora-logger.service"));
    EXPECT_TRUE(std::filesystem::exists(settings));
    EXPECT_FALSE(std::filesystem::exists(root + "/var/log/vexmora-logger")) << "the logs go with a purge";
    EXPECT_FALSE(std::filesystem::exists(root + "/etc/vexmora-logger/vexmora-logger.properties"));
}

} // namespace
