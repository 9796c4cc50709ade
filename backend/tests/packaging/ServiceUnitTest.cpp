// The systemd units as the package ships them: the logger always comes back and its start
// limit cannot run out in a restart loop, it reports READY and feeds a watchdog, and it finds
// the private sound server where the companion unit and its configuration put the socket.
#include "kit/TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

// The unit's settings, "Section.Key" to the last value (Environment= kept whole, one a line).
std::multimap<std::string, std::string> readUnit(const std::string& name)
{
    std::multimap<std::string, std::string> values;
    std::istringstream in(kit::readFile(std::string(VEXMORA_SOURCE_ROOT) + "/packaging/" + name));
    std::string section;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            values.emplace(section + "." + line.substr(0, eq), line.substr(eq + 1));
    }
    return values;
}

std::string one(const std::multimap<std::string, std::string>& unit, const std::string& key)
{
    const auto [from, to] = unit.equal_range(key);
    return from == to ? std::string() : std::prev(to)->second;
}

std::string environment(const std::multimap<std::string, std::string>& unit, const std::string& variable)
{
    const auto [from, to] = unit.equal_range("Service.Environment");
    for (auto it = from; it != to; ++it)
        if (it->second.rfind(variable + "=", 0) == 0)
            return it->second.substr(variable.size() + 1);
    return {};
}

TEST(ServiceUnitTest, BothUnitsComeBackAfterAnyExitAndNeverExhaustTheirStartLimit)
{
    for (const char* name : {"vexmora-logger.service", "vexmora-logger-pulse.service"}) {
        SCOPED_TRACE(name);
        const auto unit = readUnit(name);
        EXPECT_EQ(one(unit, "Service.Restart"), "always");
        const double restartSec = std::stod(one(unit, "Service.RestartSec"));
        const double interval = std::stod(one(unit, "Unit.StartLimitIntervalSec"));
        const int burst = std::stoi(one(unit, "Unit.StartLimitBurst"));
        // Starts come at least RestartSec apart: within the interval there are at most
        // interval / RestartSec + 1 of them, which must stay below the burst.
        EXPECT_LT(interval / restartSec + 1, burst) << "a configuration that fails at once would reach the limit";
        EXPECT_EQ(one(unit, "Service.RestartPreventExitStatus"), "");
    }
}

TEST(ServiceUnitTest, TheLoggerReportsReadyFeedsAWatchdogAndStopsInTime)
{
    const auto unit = readUnit("vexmora-logger.service");
    EXPECT_EQ(one(unit, "Service.Type"), "notify");
    EXPECT_EQ(one(unit, "Service.NotifyAccess"), "main");
    EXPECT_GE(std::stoi(one(unit, "Service.WatchdogSec")), 30) << "longer than a writer's legitimate wait";
    const int stop = std::stoi(one(unit, "Service.TimeoutStopSec"));
    // A stream's read time-out and an alarm delivery's SMTP steps may hold the stop up.
    EXPECT_GE(stop, 20);
    EXPECT_LE(stop, 90);
}

TEST(ServiceUnitTest, TheLoggerReachesThePrivateSoundServerWhereItListens)
{
    const auto logger = readUnit("vexmora-logger.service");
    const auto pulse = readUnit("vexmora-logger-pulse.service");
    const std::string runtime = "/run/" + one(pulse, "Service.RuntimeDirectory");
    EXPECT_EQ(environment(logger, "PULSE_SERVER"), "unix:" + runtime + "/native");
    EXPECT_EQ(environment(logger, "PULSE_COOKIE").rfind(runtime + "/", 0), 0u) << "no cookie in the data folder";
    EXPECT_EQ(environment(pulse, "XDG_RUNTIME_DIR"), runtime);
    const std::string config = kit::readFile(std::string(VEXMORA_SOURCE_ROOT) + "/packaging/pulse.pa");
    EXPECT_NE(config.find("module-native-protocol-unix socket=" + runtime + "/native"), std::string::npos);
    EXPECT_NE(one(pulse, "Service.ExecStart").find("-F /etc/vexmora-logger/pulse.pa"), std::string::npos);
    EXPECT_EQ(one(pulse, "Service.User"), one(logger, "Service.User")) << "the cards' server is the service's own";
    EXPECT_EQ(one(pulse, "Service.SupplementaryGroups"), "audio");
    EXPECT_NE(one(logger, "Unit.Wants").find("vexmora-logger-pulse.service"), std::string::npos);
    EXPECT_NE(one(logger, "Unit.After").find("vexmora-logger-pulse.service"), std::string::npos);
}

} // namespace
