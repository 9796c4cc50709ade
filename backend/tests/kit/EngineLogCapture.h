#pragma once
#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

// Records what one named logger writes (debug level and up) while the capture lives; the
// logger gets its previous channel and level back afterwards. Any thread.
class EngineLogCapture {
public:
    struct Line {
        Poco::Message::Priority priority;
        std::string text;
    };

    explicit EngineLogCapture(const std::string& loggerName = "AudioEngine");
    ~EngineLogCapture();
    EngineLogCapture(const EngineLogCapture&) = delete;
    EngineLogCapture& operator=(const EngineLogCapture&) = delete;

    std::vector<Line> lines() const;
    // Lines that equal `text` exactly, at the given priority.
    int count(Poco::Message::Priority priority, const std::string& text) const;
    // Lines that contain `part`, at any priority.
    int countContaining(const std::string& part) const;
    bool waitForContaining(const std::string& part, std::chrono::milliseconds timeout) const;
    void clear();

private:
    class Recorder;
    std::string name;
    Poco::AutoPtr<Recorder> recorder;
    Poco::AutoPtr<Poco::Channel> previousChannel;
    int previousLevel;
};
