/*
 * Swaps a named logger's channel for a recorder that keeps each message's priority and text, and
 * puts the old channel and level back on destruction. Queries work on a copy of the recorded
 * lines, so they can run while other threads go on logging.
 */
#include "kit/EngineLogCapture.h"

#include <Poco/Logger.h>

#include <thread>

class EngineLogCapture::Recorder : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        captured.push_back(Line{msg.getPriority(), msg.getText()});
    }
    std::vector<Line> copy() const
    {
        // The copy is complete before the lock is released, so callers can walk it without one.
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        captured.clear();
    }

private:
    mutable std::mutex mutex;
    std::vector<Line> captured;
};

EngineLogCapture::EngineLogCapture(const std::string& loggerName)
    : name(loggerName)
    , recorder(new Recorder)
{
    Poco::Logger& logger = Poco::Logger::get(name);
    // Channel and level must be read before they are replaced below, or the destructor would have
    // nothing to restore.
    previousChannel = logger.getChannel();
    previousLevel = logger.getLevel();
    logger.setChannel(recorder);
    logger.setLevel(Poco::Message::PRIO_DEBUG);
}

EngineLogCapture::~EngineLogCapture()
{
    Poco::Logger& logger = Poco::Logger::get(name);
    logger.setChannel(previousChannel);
    logger.setLevel(previousLevel);
}

std::vector<EngineLogCapture::Line> EngineLogCapture::lines() const
{
    return recorder->copy();
}

int EngineLogCapture::count(Poco::Message::Priority priority, const std::string& text) const
{
    int n = 0;
    for (const auto& line : lines())
        n += (line.priority == priority && line.text == text) ? 1 : 0;
    return n;
}

int EngineLogCapture::countContaining(const std::string& part) const
{
    int n = 0;
    for (const auto& line : lines())
        n += line.text.find(part) != std::string::npos ? 1 : 0;
    return n;
}

bool EngineLogCapture::waitForContaining(const std::string& part, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The lines are checked before the deadline, so even a zero timeout looks once. Lines recorded
    // before the call count too; clear() first to wait for a new one.
    while (countContaining(part) == 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void EngineLogCapture::clear()
{
    recorder->clear();
}
