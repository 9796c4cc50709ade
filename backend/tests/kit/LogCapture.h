#pragma once
#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace kit {

struct LoggedLine {
    std::string source;
    std::string text;
    int priority;
    std::chrono::steady_clock::time_point at;
};

// Records every message of the named loggers while it lives (and sets them to debug level);
// restores their levels when destroyed. Safe while other threads log to those loggers.
class LogCapture {
public:
    explicit LogCapture(std::vector<std::string> loggerNames);
    ~LogCapture();

    std::vector<LoggedLine> lines() const;
    // Lines whose text contains the fragment (and, when priority >= 0, with that priority).
    std::vector<LoggedLine> matching(const std::string& fragment, int priority = -1) const;
    size_t count(const std::string& fragment, int priority = -1) const { return matching(fragment, priority).size(); }
    bool contains(const std::string& fragment) const { return count(fragment) > 0; }
    // Lines whose text is exactly `text`, at that priority.
    size_t countExact(int priority, const std::string& text) const;
    // Waits until count(fragment) >= n; false on time-out.
    bool waitFor(const std::string& fragment, size_t n, std::chrono::milliseconds timeout) const;
    void clear();
    // Every line so far, one a row after its time in ms since the capture began: for the
    // message of a wait that failed.
    std::string text() const;

private:
    class Recorder;
    Poco::AutoPtr<Recorder> recorder;
    std::vector<std::string> names;
    const std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
};

} // namespace kit
