#pragma once
#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

// Records what one named logger writes while the object lives (at every level), and puts
// the logger's channel and level back afterwards.
class LogLines {
public:
    struct Line {
        int priority;
        std::string text;
        std::chrono::steady_clock::time_point at;
    };

    explicit LogLines(const std::string& loggerName);
    ~LogLines();

    std::vector<Line> all() const;
    // Lines that contain the fragment.
    std::vector<Line> with(const std::string& fragment) const;
    size_t count(const std::string& fragment) const { return with(fragment).size(); }
    // Waits until count(fragment) >= n; false on time-out.
    bool waitFor(const std::string& fragment, size_t n, std::chrono::milliseconds timeout) const;

private:
    class Recorder;
    std::string name;
    Poco::AutoPtr<Recorder> recorder;
    Poco::AutoPtr<Poco::Channel> savedChannel;
    int savedLevel;
};
