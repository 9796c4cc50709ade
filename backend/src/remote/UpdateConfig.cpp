#include "remote/UpdateConfig.h"

#include "core/BuildInfo.h"
#include "core/Log.h"
#include "core/OwnPortGuard.h"
#include "core/TextUtil.h"
#include "platform/DataFolder.h"
#include "remote/SystemdRunLauncher.h"
#include "remote/UpdateKey.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string_view>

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

std::string hostNameOf(const std::string& hostAndPort)
{
    return lowerAscii(hostAndPort.substr(0, hostAndPort.find(':')));
}

// Test setting: VEXMORA_TEST_UPDATE_HOST="localhost:<port>" points the program at an update
// server of the test on this machine, for a build that names none or another. Only
// "localhost" is taken: its certificate must still verify against the trusted authorities,
// which no user of the machine but root can add to. Logged as a warning the first time.
std::string testUpdateHost()
{
    const char* text = std::getenv("VEXMORA_TEST_UPDATE_HOST");
    if (!text || std::string_view(text).rfind("localhost:", 0) != 0)
        return std::string();
    static std::once_flag logged;
    std::call_once(logged, [text] {
        LOG_WARNING(Poco::Logger::get("UpdateClient"),
                    "Test setting VEXMORA_TEST_UPDATE_HOST is set: updates come from " + escapeForLog(text));
    });
    return text;
}

} // namespace

UpdateConfig UpdateConfig::builtIn()
{
    using std::chrono::milliseconds;
    UpdateConfig c;
    c.currentVersion = buildinfo::version;
    const std::string testHost = testUpdateHost();
    c.updateHost = testHost.empty() ? std::string(VEXMORA_UPDATE_HOST) : testHost;
    c.allowedUpdateHosts = testHost.empty() ? allowedHostsOfTheBuild() : std::vector<std::string>{};
    if (!c.updateHost.empty()
        && std::find(c.allowedUpdateHosts.begin(), c.allowedUpdateHosts.end(), hostNameOf(c.updateHost))
            == c.allowedUpdateHosts.end())
        c.allowedUpdateHosts.push_back(hostNameOf(c.updateHost));
    c.manifestPath = "/updates/logger/linux_version.txt";
    c.manifest = {milliseconds(10000), 1048576, 8192};
    c.installer = {milliseconds(120000), 134217728, 65536};
    c.updatesFolder = platform::dataFolder() + "/updates";
    c.launcher = std::make_shared<SystemdRunLauncher>();
    c.ownPorts = OwnPortGuard(nullptr).ports();
    c.publicKeyPem = kUpdatePublicKeyPem;
    return c;
}
