/*
 * Swaps a collecting channel into a named logger and puts the old channel and level back on
 * destruction. Messages are stored under the sink's mutex, and readers work on copies taken under
 * the same mutex.
 */
#include "kit/WavLogCapture.h"

#include <Poco/Logger.h>

void WavLogCapture::Sink::log(const Poco::Message& msg)
{
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back({ msg.getPriority(), msg.getText() });
}

WavLogCapture::WavLogCapture(const std::string& loggerName)
    : name_(loggerName)
    , sink_(new Sink)
{
    Poco::Logger& logger = Poco::Logger::get(name_);
    previous_ = logger.getChannel();
    previousLevel_ = logger.getLevel();
    logger.setChannel(sink_);
    logger.setLevel(Poco::Message::PRIO_TRACE);
}

// Captures of the same logger must end in reverse order, or an earlier one's sink is put back.
WavLogCapture::~WavLogCapture()
{
    Poco::Logger& logger = Poco::Logger::get(name_);
    logger.setChannel(previous_);
    logger.setLevel(previousLevel_);
}

std::vector<WavLogCapture::Entry> WavLogCapture::entries() const
{
    std::lock_guard<std::mutex> lock(sink_->mutex);
    return sink_->entries;
}

std::size_t WavLogCapture::count(const std::string& part) const
{
    std::size_t n = 0;
    for (const auto& e : entries())
        n += e.text.find(part) != std::string::npos;
    return n;
}
