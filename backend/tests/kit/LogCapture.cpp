#include "kit/LogCapture.h"

#include <thread>

namespace kit {

class LogCapture::Recorder : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(
            {msg.getSource(), msg.getText(), static_cast<int>(msg.getPriority()), std::chrono::steady_clock::now()});
    }
    mutable std::mutex mutex;
    std::vector<LoggedLine> lines;
};

LogCapture::LogCapture(std::vector<std::string> loggerNames)
    : recorder(new Recorder)
{
    for (const auto& name : loggerNames) {
        Poco::Logger& logger = Poco::Logger::get(name);
        saved.push_back({name, Poco::AutoPtr<Poco::Channel>(logger.getChannel(), true), logger.getLevel()});
        logger.setChannel(recorder);
        logger.setLevel(Poco::Message::PRIO_TRACE);
    }
}

LogCapture::~LogCapture()
{
    for (auto& s : saved) {
        Poco::Logger& logger = Poco::Logger::get(s.name);
        logger.setChannel(s.channel);
        logger.setLevel(s.level);
    }
}

std::vector<LoggedLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(recorder->mutex);
    return recorder->lines;
}

std::vector<LoggedLine> LogCapture::matching(const std::string& fragment, int priority) const
{
    std::vector<LoggedLine> out;
    for (const auto& line : lines()) {
        if (line.text.find(fragment) != std::string::npos && (priority < 0 || line.priority == priority))
            out.push_back(line);
    }
    return out;
}

size_t LogCapture::countExact(int priority, const std::string& text) const
{
    size_t n = 0;
    for (const auto& line : lines())
        n += line.priority == priority && line.text == text;
    return n;
}

bool LogCapture::waitFor(const std::string& fragment, size_t n, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count(fragment) < n) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->lines.clear();
}

} // namespace kit
