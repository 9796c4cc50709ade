#pragma once
#include <Poco/Util/AbstractConfiguration.h>

#include <string>

// The service's logging set-up around the framework's logging configuration (the
// "logging." keys of a vexmora-logger.properties file).
namespace logconfig {

// The configuration file read when none lies beside the program:
// $VEXMORA_CONFIG_DIR/vexmora-logger.properties, by default in /etc/vexmora-logger.
std::string systemConfigurationFile();

// Before the framework configures logging from `config`: makes the channel classes of
// core/LogChannels.h known to it and turns every "FileChannel" into a LogFileChannel.
void prepare(Poco::Util::AbstractConfiguration& config);

// Whether the configuration names the root logger's channel.
bool configuresRoot(const Poco::Util::AbstractConfiguration& config);

// Every logger to the console; the level from VEXMORA_LOG_LEVEL when it is set.
void useConsole();

} // namespace logconfig
