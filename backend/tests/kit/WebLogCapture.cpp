/*
 * Points a named logger at an in-memory sink for the lifetime of the object, then restores its
 * channel and level. Logging threads and readers meet only at the sink's mutex.
 */
#include "kit/WebLogCapture.h"

#include <Poco/Logger.h>

class WebLogCapture::Sink : public Poco::Channel {
public:
    void log(const Poco::Message& message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        collected.push_back({message.getPriority(), message.getText()});
    }

    // Returns a copy so that callers can search it without holding the lock while other threads
    // log.
    std::vector<Line> copy() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return collected;
    }

private:
    mutable std::mutex mutex;
    std::vector<Line> collected;
};

WebLogCapture::WebLogCapture(const std::string& loggerName, int level)
    : name(loggerName)
    , sink(new Sink)
{
    Poco::Logger& logger = Poco::Logger::get(name);
    previousChannel = logger.getChannel();
    previousLevel = logger.getLevel();
    logger.setChannel(sink);
    // The logger drops messages less urgent than `level` before they reach the sink.
    logger.setLevel(level);
}

WebLogCapture::~WebLogCapture()
{
    Poco::Logger& logger = Poco::Logger::get(name);
    logger.setChannel(previousChannel);
    logger.setLevel(previousLevel);
}

std::vector<WebLogCapture::Line> WebLogCapture::lines() const
{
    return sink->copy();
}

size_t WebLogCapture::count(const std::string& text) const
{
    // A line that holds the text twice counts once.
    size_t n = 0;
    for (const Line& line : sink->copy())
        if (line.text.find(text) != std::string::npos)
            ++n;
    return n;
}
