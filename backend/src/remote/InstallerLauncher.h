#pragma once
#include <string>

// Hands a verified update package to the system's package manager and returns without
// waiting for the installation (which restarts this service). Called on the pool thread of
// an update run; one run at a time.
class InstallerLauncher {
public:
    virtual ~InstallerLauncher() = default;
    // Empty when the package was handed over; otherwise why not, naming the package.
    virtual std::string launch(const std::string& packagePath) = 0;
};
