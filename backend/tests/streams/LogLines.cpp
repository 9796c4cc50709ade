#include "LogLines.h"

#include <condition_variable>


class LogLines::Recorder : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back({static_cast<int>(msg.getPriority()), msg.getText(), std::chrono::steady_clock::now()});
        }
        added.notify_all();
    }
    mutable std::mutex mutex;
    mutable std::condition_variable added;
    std::vector<Line> lines;
};

LogLines::LogLines(const std::string& loggerName)
    : name(loggerName)
    , recorder(new Recorder)
{
    Poco::Logger& logger = Poco::Logger::get(name);
    savedChannel = Poco::AutoPtr<Poco::Channel>(logger.getChannel(), true);
    savedLevel = logger.getLevel();
    logger.setChannel(recorder);
    logger.setLevel(Poco::Message::PRIO_TRACE);
}

LogLines::~LogLines()
{
    Poco::Logger& logger = Poco::Logger::get(name);
    logger.setChannel(savedChannel);
    logger.setLevel(savedLevel);
}

std::vector<LogLines::Line> LogLines::all() const
{
    std::lock_guard<std::mutex> lock(recorder->mutex);
    return recorder->lines;
}

std::vector<LogLines::Line> LogLines::with(const std::string& fragment) const
{
    std::vector<Line> out;
    for (const auto& line : all()) {
        if (line.text.find(fragment) != std::string::npos)
            out.push_back(line);
    }
    return out;
}

bool LogLines::waitFor(const std::string& fragment, size_t n, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(recorder->mutex);
    while (true) {
        size_t found = 0;
        for (const auto& line : recorder->lines)
            found += line.text.find(fragment) != std::string::npos ? 1 : 0;
        if (found >= n)
            return true;
        if (recorder->added.wait_until(lock, deadline) == std::cv_status::timeout)
            return false;
    }
}
