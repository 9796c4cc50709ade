#pragma once
#include <Poco/Logger.h>
#include <Poco/Message.h>

// Log through a named logger with the source file and line; the message expression is only
// evaluated when the logger admits the level (also for debug, unlike the framework's macros,
// which drop debug lines from release builds).
#define VX_LOG(logger, prio, msg)                                                                                   \
    do {                                                                                                            \
        Poco::Logger& vxLogger_ = (logger);                                                                         \
        if (vxLogger_.is(prio))                                                                                     \
            vxLogger_.log(Poco::Message(vxLogger_.name(), (msg), (prio), __FILE__, __LINE__));                      \
    } while (0)

#define LOG_FATAL(logger, msg) VX_LOG(logger, Poco::Message::PRIO_FATAL, msg)
#define LOG_ERROR(logger, msg) VX_LOG(logger, Poco::Message::PRIO_ERROR, msg)
#define LOG_WARNING(logger, msg) VX_LOG(logger, Poco::Message::PRIO_WARNING, msg)
#define LOG_NOTICE(logger, msg) VX_LOG(logger, Poco::Message::PRIO_NOTICE, msg)
#define LOG_INFO(logger, msg) VX_LOG(logger, Poco::Message::PRIO_INFORMATION, msg)
#define LOG_DEBUG(logger, msg) VX_LOG(logger, Poco::Message::PRIO_DEBUG, msg)
