/*
 * Adapts a logging configuration to this program's own channels and offers a plain console set-up
 * that needs no configuration. prepare must run before the framework builds its channels, since it
 * registers class names and rewrites class keys in place. It also follows each logger's channel
 * through names and splitters to learn whether the console is in use, which decides if a failed
 * file's lines are repeated there.
 */
#include "core/LogConfiguration.h"

#include "core/LogChannels.h"
#include "core/TextUtil.h"

#include <Poco/Instantiator.h>
#include <Poco/Logger.h>
#include <Poco/LoggingFactory.h>
#include <Poco/StringTokenizer.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace logconfig {

std::string systemConfigurationFile()
{
    const char* dir = std::getenv("VEXMORA_CONFIG_DIR");
    return std::string(dir && *dir ? dir : "/etc/vexmora-logger") + "/vexmora-logger.properties";
}

namespace {

bool isConsoleClass(const std::string& name)
{
    return name == ConsoleLogChannel::className() || name == "ConsoleChannel" || name == "ColorConsoleChannel";
}

// Whether the channel defined at `key` (a "logging.channels." entry, or a logger's "channel"
// given by name or inline) writes to the console, itself or through a splitter.
bool reachesConsole(const Poco::Util::AbstractConfiguration& config, const std::string& key, int depth = 0)
{
    // Splitters can name each other in a circle; the limit ends that walk, and a console more than
    // eight steps down is not found.
    if (depth > 8)
        return false;
    // Without a class the value is a channel's name: "c1" leads to logging.channels.c1. An entry
    // there that holds its own name would lead back to itself, so it ends the walk.
    if (!config.has(key + ".class")) {
        const std::string name = trim(config.getString(key, ""));
        return !name.empty() && key != "logging.channels." + name
               && reachesConsole(config, "logging.channels." + name, depth + 1);
    }
    const std::string cls = config.getString(key + ".class", "");
    if (isConsoleClass(cls))
        return true;
    if (cls != "SplitterChannel")
        return false;
    Poco::StringTokenizer names(config.getString(key + ".channels", ""), ",;",
                                Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& name : names)
        if (reachesConsole(config, "logging.channels." + name, depth + 1))
            return true;
    return false;
}

} // namespace

void prepare(Poco::Util::AbstractConfiguration& config)
{
    // The factory throws when a class name is registered twice, so a second prepare must skip
    // this.
    static std::once_flag registered;
    std::call_once(registered, [] {
        Poco::LoggingFactory& factory = Poco::LoggingFactory::defaultFactory();
        factory.registerChannelClass(ConsoleLogChannel::className(),
                                     new Poco::Instantiator<ConsoleLogChannel, Poco::Channel>);
        factory.registerChannelClass(LogFileChannel::className(),
                                     new Poco::Instantiator<LogFileChannel, Poco::Channel>);
    });
    // Channels defined by name, and those defined inside a logger's entry.
    std::vector<std::string> classKeys;
    Poco::Util::AbstractConfiguration::Keys names;
    config.keys("logging.channels", names);
    for (const std::string& name : names)
        classKeys.push_back("logging.channels." + name + ".class");
    // keys empties the vector first, so only the loggers are left in it.
    config.keys("logging.loggers", names);
    bool console = false;
    for (const std::string& name : names) {
        classKeys.push_back("logging.loggers." + name + ".channel.class");
        console = console || reachesConsole(config, "logging.loggers." + name + ".channel");
    }
    for (const std::string& key : classKeys)
        if (config.getString(key, "") == "FileChannel")
            config.setString(key, LogFileChannel::className());
    LogFileChannel::setConsoleConfigured(console);
}

// A channel given by name stands at the key itself, one defined inline in the keys below it.
bool configuresRoot(const Poco::Util::AbstractConfiguration& config)
{
    return config.has("logging.loggers.root.channel") || config.has("logging.loggers.root.channel.class");
}

void useConsole()
{
    Poco::AutoPtr<ConsoleLogChannel> console(new ConsoleLogChannel);
    // The empty name is the root logger's and matches every other, so loggers that exist already
    // change too.
    Poco::Logger::setChannel("", console);
    if (const char* level = std::getenv("VEXMORA_LOG_LEVEL"))
        Poco::Logger::setLevel("", Poco::Logger::parseLevel(level));
}

} // namespace logconfig
