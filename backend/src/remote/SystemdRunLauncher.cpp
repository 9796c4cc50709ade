/*
 * Hands a verified package to apt through systemd-run, or says why that cannot happen here. The
 * launch first checks the facts taken about the process, then the systemd-run binary, and only
 * then runs the command. An empty answer means systemd-run accepted the job; any other text is the
 * reason and names the package.
 */
#include "remote/SystemdRunLauncher.h"

#include "core/TextUtil.h"
#include "platform/RunProgram.h"

#include <cstdlib>
#include <unistd.h>

namespace {

// Every refusal names the package, which stays for an administrator to install by hand.
std::string withPackage(const std::string& text, const std::string& packagePath)
{
    return text + "; the verified package is " + packagePath;
}

std::string notHere(const std::string& reason, const std::string& packagePath)
{
    return withPackage("cannot start the installer here: " + reason, packagePath);
}

} // namespace

SystemdRunLauncher::Host SystemdRunLauncher::thisProcess()
{
    Host h;
    h.root = ::geteuid() == 0;
    const char* invocation = std::getenv("INVOCATION_ID");
    // The parent must be process 1 because child processes inherit INVOCATION_ID: a shell opened
    // from a service has the variable too, but another parent.
    h.underSystemd = invocation && *invocation && ::access("/run/systemd/system", F_OK) == 0 && ::getppid() == 1;
    return h;
}

SystemdRunLauncher::SystemdRunLauncher()
    : SystemdRunLauncher(Options(), thisProcess())
{
}

SystemdRunLauncher::SystemdRunLauncher(Options opts, Host facts)
    : options(std::move(opts))
    , host(facts)
{
}

std::vector<std::string> SystemdRunLauncher::commandLine(const std::string& packagePath) const
{
    // The switches of systemd-run must stand before the apt-get path, since everything from there
    // on is the command for the unit. With --collect a failed unit is unloaded too, so its fixed
    // name is free for the next try.
    return {options.systemdRun, "--no-block", "--collect", "--unit=" + options.unit, options.aptGet, "install", "-y",
            packagePath};
}

std::string SystemdRunLauncher::launch(const std::string& packagePath)
{
    if (!host.root)
        return notHere("the logger does not run as root", packagePath);
    if (!host.underSystemd)
        return notHere("the logger was not started by systemd", packagePath);
    if (::access(options.systemdRun.c_str(), X_OK) != 0)
        return notHere(options.systemdRun + " is missing", packagePath);

    const platform::ProgramResult run = platform::runProgram(commandLine(packagePath), options.timeout);
    const std::string said = trim(run.output);
    if (!run.started)
        return withPackage("cannot start the installer: " + run.error, packagePath);
    if (run.timedOut)
        return withPackage("cannot start the installer: systemd-run did not answer within "
                               + std::to_string(options.timeout.count() / 1000) + " s",
                           packagePath);
    // Exit code 1 without output reads "systemd-run failed (1)"; the colon and the trimmed output
    // follow only when there is some.
    if (run.exitCode != 0)
        return withPackage("cannot start the installer: systemd-run failed (" + std::to_string(run.exitCode) + ")"
                               + (said.empty() ? "" : ": " + said),
                           packagePath);
    return {};
}
