#pragma once
#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <mutex>
#include <string>
#include <vector>

// Collects what one named logger logs (every level) while it lives, then gives the logger
// its channel and level back. Thread-safe; usable in a forked child.
class WavLogCapture {
public:
    explicit WavLogCapture(const std::string& loggerName);
    ~WavLogCapture();
    WavLogCapture(const WavLogCapture&) = delete;
    WavLogCapture& operator=(const WavLogCapture&) = delete;

    struct Entry {
        Poco::Message::Priority priority;
        std::string text;
    };
    std::vector<Entry> entries() const;
    // How many messages contain `part`.
    std::size_t count(const std::string& part) const;

private:
    class Sink : public Poco::Channel {
    public:
        void log(const Poco::Message& msg) override;
        mutable std::mutex mutex;
        std::vector<Entry> entries;
    };

    std::string name_;
    Poco::AutoPtr<Sink> sink_;
    Poco::Channel::Ptr previous_;
    int previousLevel_;
};
