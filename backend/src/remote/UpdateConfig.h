#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class InstallerLauncher;

// The time-out (for each of name resolution, connect, send and every receive), the size
// limit (exactly that many bytes pass) and the read size of one kind of transfer.
struct TransferLimits {
    std::chrono::milliseconds timeout;
    std::uint64_t maxBytes;
    std::size_t readSize;
};

// What the update client works with. The build fixes it (builtIn); tests make their own.
struct UpdateConfig {
    std::string currentVersion;
    std::string updateHost;                      // host name, ":port" allowed; empty: no update server
    std::vector<std::string> allowedUpdateHosts; // host names in lower case; installers come only from these
    std::string manifestPath;
    TransferLimits manifest;
    TransferLimits installer;
    std::string updatesFolder; // downloads; nothing else is kept there
    std::shared_ptr<InstallerLauncher> launcher; // never null
    std::set<std::uint16_t> ownPorts; // the logger's own ports, which no transfer may reach on this machine
    std::string publicKeyPem; // the maker's key that signs each manifest's hash; empty: nothing is installed

    std::string manifestUrl() const { return "https://" + updateHost + manifestPath; }

    // The program's own: the version of the build, the update host and its allow-list chosen
    // when it was configured (VEXMORA_UPDATE_HOST, none by default, and
    // VEXMORA_UPDATE_ALLOWED_HOSTS, the update host's name always among them; the test
    // setting VEXMORA_TEST_UPDATE_HOST="localhost:<port>" replaces both), the manifest
    // "/updates/logger/linux_version.txt", 10 s, 1 MiB and 8 KiB reads for the manifest,
    // 120 s, 128 MiB and 64 KiB reads for the installer, "<data folder>/updates" as the data
    // folder is now, the systemd-run hand-over with this process's facts, the web port and
    // the control ports' defaults as the own ports, and the public key the build names
    // (VEXMORA_UPDATE_PUBLIC_KEY, none by default).
    static UpdateConfig builtIn();
};
