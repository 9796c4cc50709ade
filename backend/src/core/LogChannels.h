#pragma once
#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/FileChannel.h>
#include <Poco/Formatter.h>

#include <mutex>
#include <string>

// Standard error, one write per line. Under systemd, where standard error is the journal,
// each line starts with its syslog priority ("<3>" for an error, "<4>" a warning, "<6>"
// information; the framework's priorities 1 to 7 are syslog's) and carries no time of its
// own, since the journal stamps it; elsewhere a line starts with the local time and the
// priority's name. Any thread.
class ConsoleLogChannel : public Poco::Channel {
public:
    ConsoleLogChannel();
    void log(const Poco::Message& msg) override;
    // A line that was formatted already (a file channel's, behind its formatter): as it is,
    // with the priority in front for the journal.
    void logFormatted(const Poco::Message& msg);

    // The name of this class in a logging configuration file.
    static const char* className() { return "ConsoleLogChannel"; }

protected:
    ~ConsoleLogChannel() override = default;

private:
    const bool journal;
    Poco::AutoPtr<Poco::Formatter> formatter; // the console's form; unused for the journal
};

// The framework's file channel, made safe for a service: its folder is made when missing, a
// file that cannot be opened or written sends its lines to the console with one warning
// instead of ending the program, and reopenAll (on SIGHUP, after logrotate moved the files)
// closes every such file so that the next line opens it anew. Every "FileChannel" of the
// logging configuration is made one (see LogConfiguration). Any thread.
class LogFileChannel : public Poco::FileChannel {
public:
    LogFileChannel();
    void log(const Poco::Message& msg) override;
    void open() override;

    // Each file of every live instance is closed and, with the next line, opened again; an
    // instance that had fallen back to the console tries its file again.
    static void reopenAll();
    // Whether the configuration sends lines to the console too: a file that cannot be written
    // then only warns, since its lines are there already.
    static void setConsoleConfigured(bool configured);

    static const char* className() { return "LogFileChannel"; }

protected:
    ~LogFileChannel() override;

private:
    void reopen();
    void fallBack(const std::string& reason);

    std::mutex mutex; // a line, a reopen, the fallback
    bool onConsole = false;
    Poco::AutoPtr<ConsoleLogChannel> console;
};
