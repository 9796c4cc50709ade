// The hand-over to systemd-run as the process finds itself, run for real with a stand-in
// systemd-run.
#include "kit/TempDir.h"
#include "kit/UpdateServer.h"
#include "remote/SystemdRunLauncher.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Drives the launcher through a table of hosts and systemd-run behaviours, with a program from the
// temporary folder in place of the real one. launch gives back a text: empty when the hand-over
// worked, otherwise the reason. The test compares that text, then the arguments the program
// received, so a refusal must also show that nothing was run. A second test asks thisProcess about
// the test program itself.
TEST(SystemdRunLauncherIT, HandsOverOnlyAsRootUnderSystemdAndSaysWhyNot)
{
    using Behaviour = kit::StandInSystemdRun::Behaviour;
    const std::string package = "/var/lib/Kelvanto/Vexmora/Logger/updates/vexmora_logger_update_00.deb";
    // The failing rows end with this text, so the path of the package is reported whatever the
    // reason was.
    const std::string named = "; the verified package is " + package;
    const struct {
        const char* what;
        SystemdRunLauncher::Host host;
        bool standInThere;
        Behaviour behaviour;
        std::string error;
    } cases[] = {
        {"root under systemd", {true, true}, true, {}, ""},
        {"not root", {false, true}, true, {}, "cannot start the installer here: the logger does not run as root" + named},
        {"a console run", {true, false}, true, {}, "cannot start the installer here: the logger was not started by systemd" + named},
        {"no systemd-run", {true, true}, false, {}, "cannot start the installer here: <stand-in> is missing" + named},
        {"a second install", {true, true}, true,
         {1, "Failed to start transient service unit: Unit vexmora-logger-update.service already exists."},
         "cannot start the installer: systemd-run failed (1): Failed to start transient service unit: Unit "
         "vexmora-logger-update.service already exists." + named},
        {"systemd-run hangs", {true, true}, true, {0, "", 20}, "cannot start the installer: systemd-run did not answer within 1 s" + named},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kit::TempDir tmp;
        const kit::StandInSystemdRun standIn(tmp.path(), c.behaviour);
        SystemdRunLauncher::Options options;
        // The folder "missing" is never created, so the path is sure not to exist.
        options.systemdRun = c.standInThere ? standIn.path() : tmp / "missing/systemd-run";
        // The row that hangs expects "within 1 s" in its text, so the two must change together.
        options.timeout = 1s;
        SystemdRunLauncher launcher(options, c.host);
        std::string expected = c.error;
        // The path exists only once the temporary folder does, so the table carries a mark of 10
        // characters that is replaced here.
        if (const auto at = expected.find("<stand-in>"); at != std::string::npos)
            expected.replace(at, 10, options.systemdRun);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(launcher.launch(package), expected);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
        // The rows that fail or hang count as run too: the program was called with the full
        // command line, even though launch returns an error.
        const bool ran = c.host.root && c.host.underSystemd && c.standInThere;
        const std::vector<std::string> handedOver{"--no-block", "--collect", "--unit=vexmora-logger-update",
                                                  "/usr/bin/apt-get", "install", "-y", package};
        EXPECT_EQ(standIn.arguments(), ran ? handedOver : std::vector<std::string>());
    }
}

// The test process itself is no service of systemd's: its parent is not init, whatever its
// environment says.
TEST(SystemdRunLauncherIT, ThisTestProcessIsNotAServiceOfSystemd)
{
    // systemd sets this variable for its services and child processes inherit it, so its presence
    // alone must not count as proof.
    const kit::ScopedEnv invocation("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    EXPECT_FALSE(SystemdRunLauncher::thisProcess().underSystemd);
}

} // namespace
