#pragma once
#include "remote/InstallerLauncher.h"

#include <chrono>
#include <string>
#include <vector>

// The hand-over of a logger that systemd runs as root: the package goes to
// `systemd-run --no-block --collect --unit=vexmora-logger-update /usr/bin/apt-get install -y
// <package>`, so apt runs in a unit of its own, outside this service's control group (the
// package restarts the service, which would end an install running inside it), and the fixed
// unit name refuses a second install while one runs. Anywhere else (a console run, no root,
// no systemd) nothing is started and the answer names the verified package for an
// administrator to install.
class SystemdRunLauncher : public InstallerLauncher {
public:
    // What decides whether the hand-over can happen here.
    struct Host {
        bool root = false;         // effective user root
        bool underSystemd = false; // a service that systemd (as init) started
    };
    struct Options {
        std::string systemdRun = "/usr/bin/systemd-run";
        std::string aptGet = "/usr/bin/apt-get";
        std::string unit = "vexmora-logger-update";
        std::chrono::milliseconds timeout{30000}; // for systemd-run to queue the unit
    };

    // The facts of this process: root, and started by systemd as a service (INVOCATION_ID set,
    // systemd is the init system and the parent).
    static Host thisProcess();

    SystemdRunLauncher();
    SystemdRunLauncher(Options options, Host host);

    std::string launch(const std::string& packagePath) override;

private:
    std::vector<std::string> commandLine(const std::string& packagePath) const;

    Options options;
    Host host;
};
