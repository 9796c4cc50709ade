#pragma once
#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <mutex>
#include <string>
#include <vector>

// Collects what one named logger writes while the capture lives (its previous channel and
// level come back afterwards). Messages may arrive from any thread.
class WebLogCapture {
public:
    explicit WebLogCapture(const std::string& loggerName, int level = Poco::Message::PRIO_DEBUG);
    ~WebLogCapture();

    WebLogCapture(const WebLogCapture&) = delete;
    WebLogCapture& operator=(const WebLogCapture&) = delete;

    struct Line {
        Poco::Message::Priority priority;
        std::string text;
    };

    std::vector<Line> lines() const;
    // Lines that contain the text.
    size_t count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) > 0; }

private:
    class Sink;

    std::string name;
    Poco::AutoPtr<Sink> sink;
    Poco::AutoPtr<Poco::Channel> previousChannel;
    int previousLevel;
};
