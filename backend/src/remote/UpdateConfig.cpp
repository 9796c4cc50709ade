#include "remote/UpdateConfig.h"

#include "core/BuildInfo.h"
#include "core/OwnPortGuard.h"
#include "core/TextUtil.h"
#include "platform/DataFolder.h"
#include "remote/SystemdRunLauncher.h"

#include <sstream>

namespace {

// The list of the build: host names separated by ",", compared in lower case.
std::vector<std::string> allowedHostsOfTheBuild()
{
    std::vector<std::string> hosts;
    std::istringstream in(VEXMORA_UPDATE_ALLOWED_HOSTS);
    for (std::string host; std::getline(in, host, ',');)
        if (!host.empty())
            hosts.push_back(lowerAscii(host));
    return hosts;
}

} // namespace

UpdateConfig UpdateConfig::builtIn()
{
    using std::chrono::milliseconds;
    UpdateConfig c;
    c.currentVersion = buildinfo::version;
    c.updateHost = VEXMORA_UPDATE_HOST;
    c.allowedUpdateHosts = allowedHostsOfTheBuild();
    c.manifestPath = "/updates/logger/linux_version.txt";
    c.manifest = {milliseconds(10000), 1048576, 8192};
    c.installer = {milliseconds(120000), 134217728, 65536};
    c.updatesFolder = platform::dataFolder() + "/updates";
    c.launcher = std::make_shared<SystemdRunLauncher>();
    c.ownPorts = OwnPortGuard(nullptr).ports();
    return c;
}
