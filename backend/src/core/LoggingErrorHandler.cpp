/*
 * Turns exceptions that reach the framework's error handler into log lines. The three overloads
 * choose a priority and a text and pass both to logUncaught, which lowers the priority while
 * stopping and counts error-level reports against the window's limit before write hands the line
 * to the logger. Counters and write share one mutex, so lines leave one at a time.
 */
#include "core/LoggingErrorHandler.h"

#include <Poco/Message.h>
#include <Poco/Net/NetException.h>

#include <cerrno>
#include <chrono>

namespace {

const char* const kPrefix = "Uncaught exception in a Poco thread (an HTTP or WebSocket handler, or the accept loop): ";

bool isNetworkNoise(const Poco::Exception& exc)
{
    if (dynamic_cast<const Poco::Net::ConnectionResetException*>(&exc)
        || dynamic_cast<const Poco::Net::ConnectionAbortedException*>(&exc)
        || dynamic_cast<const Poco::TimeoutException*>(&exc))
        return true;
    // A client that goes away mid-answer gives EPIPE on Linux, which the framework reports
    // as a plain I/O exception: the same noise as a reset.
    return dynamic_cast<const Poco::IOException*>(&exc) && exc.code() == EPIPE;
}

} // namespace

// A limit of zero or less becomes 0: error-level reports are then only counted.
LoggingErrorHandler::LoggingErrorHandler(Poco::Logger& log, int maxLines, std::int64_t windowSeconds,
                                         std::function<bool()> stopping)
    : logger(log)
    , maxPerWindow(maxLines > 0 ? static_cast<std::size_t>(maxLines) : 0)
    , windowMs(windowSeconds * 1000)
    , isStopping(std::move(stopping))
{
}

LoggingErrorHandler::~LoggingErrorHandler() = default;

void LoggingErrorHandler::exception()
{
    // What logging itself throws must not leave the handler, which runs where an exception has
    // just escaped.
    try {
        logUncaught(Poco::Message::PRIO_ERROR, "an exception of an unknown type");
    } catch (...) {
    }
}

void LoggingErrorHandler::exception(const std::exception& exc)
{
    try {
        logUncaught(Poco::Message::PRIO_ERROR, std::string("std::exception: ") + exc.what());
    } catch (...) {
    }
}

void LoggingErrorHandler::exception(const Poco::Exception& exc)
{
    try {
        logUncaught(isNetworkNoise(exc) ? Poco::Message::PRIO_DEBUG : Poco::Message::PRIO_ERROR, exc.displayText());
    } catch (...) {
    }
}

void LoggingErrorHandler::write(int priority, const std::string& line)
{
    Poco::Message msg(logger.name(), line, static_cast<Poco::Message::Priority>(priority));
    logger.log(msg);
}

void LoggingErrorHandler::logUncaught(int priority, std::string text)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Asked with the mutex held, so isStopping must not report to this handler; lines lowered here
    // skip the window and its counters.
    if (isStopping && isStopping()) {
        priority = Poco::Message::PRIO_DEBUG;
    } else if (priority <= Poco::Message::PRIO_ERROR) {
        // Smaller numbers are graver (fatal 1, error 3, debug 7), so debug reports do not get
        // here.
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        // A window opens with a report, not by the clock, so the held-back count is told only when
        // a later error-level report comes. For 60 s the span is 60000 ms * 1000000 = 60000000000
        // ns.
        if (windowStart == 0 || now - windowStart >= windowMs * 1000000) {
            if (suppressedInWindow != 0)
                write(Poco::Message::PRIO_WARNING,
                      std::to_string(suppressedInWindow)
                          + " further uncaught exception(s) in Poco threads were not logged in the previous window");
            windowStart = now;
            loggedInWindow = 0;
            suppressedInWindow = 0;
        }
        if (loggedInWindow >= maxPerWindow) {
            ++suppressedInWindow;
            return;
        }
        ++loggedInWindow;
        // With a limit of 3 the third line carries this note and the fourth is only counted.
        if (loggedInWindow == maxPerWindow)
            text += " [the limit of " + std::to_string(maxPerWindow)
                + " per window is reached: the rest are counted, not logged]";
    }
    write(priority, kPrefix + text);
}
