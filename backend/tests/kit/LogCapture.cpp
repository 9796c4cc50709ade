#include "kit/LogCapture.h"

#include <algorithm>
#include <map>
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

namespace {

// Each captured logger's channel is swapped once, to its hub, and stays: Poco's setChannel is
// not safe against a thread that logs at that moment (the old channel can be released twice),
// and captures come and go while engine and notifier threads still log. A capture only joins
// and leaves the hub's list, under the hub's lock.
class Hub : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (recorders.empty()) {
            if (original)
                original->log(msg);
            return;
        }
        for (Poco::Channel* r : recorders)
            r->log(msg);
    }

    std::mutex mutex;
    Poco::AutoPtr<Poco::Channel> original; // where lines go while nothing captures
    std::vector<Poco::Channel*> recorders;
    int savedLevel = Poco::Message::PRIO_INFORMATION;
};

std::mutex hubsMutex;
std::map<std::string, Poco::AutoPtr<Hub>> hubs; // by logger name, under hubsMutex

// The logger's hub, put in place when the logger's channel is not it (first use, or the
// service's set-up replaced every logger's channel since).
Hub& hubFor(Poco::Logger& logger)
{
    Poco::AutoPtr<Hub>& hub = hubs[logger.name()];
    if (!hub)
        hub = new Hub;
    if (logger.getChannel() != hub.get()) {
        {
            std::lock_guard<std::mutex> lock(hub->mutex);
            hub->original = Poco::AutoPtr<Poco::Channel>(logger.getChannel(), true);
        }
        logger.setChannel(hub);
    }
    return *hub;
}

} // namespace

LogCapture::LogCapture(std::vector<std::string> loggerNames)
    : recorder(new Recorder)
    , names(std::move(loggerNames))
{
    std::lock_guard<std::mutex> hubsLock(hubsMutex);
    for (const auto& name : names) {
        Poco::Logger& logger = Poco::Logger::get(name);
        Hub& hub = hubFor(logger);
        std::lock_guard<std::mutex> lock(hub.mutex);
        if (hub.recorders.empty()) {
            hub.savedLevel = logger.getLevel();
            logger.setLevel(Poco::Message::PRIO_TRACE);
        }
        hub.recorders.push_back(recorder.get());
    }
}

LogCapture::~LogCapture()
{
    std::lock_guard<std::mutex> hubsLock(hubsMutex);
    for (const auto& name : names) {
        Poco::Logger& logger = Poco::Logger::get(name);
        Hub& hub = *hubs[name];
        std::lock_guard<std::mutex> lock(hub.mutex);
        hub.recorders.erase(std::remove(hub.recorders.begin(), hub.recorders.end(), recorder.get()),
                            hub.recorders.end());
        if (hub.recorders.empty())
            logger.setLevel(hub.savedLevel);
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

std::string LogCapture::text() const
{
    std::string out;
    for (const auto& line : lines())
        out += "\n" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(line.at - began).count())
            + " ms " + line.source + ": " + line.text;
    return out;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->lines.clear();
}

} // namespace kit
