/*
 * Writes log lines to standard error, or to a file with standard error as the fallback. A file
 * line is tried under the instance's mutex; a failure sets onConsole, warns once and passes that
 * same line on, and later lines skip the file until reopen clears the flag. The registry of live
 * instances lets reopenAll reach them; locks are taken registry first, then instance.
 */
#include "core/LogChannels.h"

#include "core/TextUtil.h"
#include "platform/ServiceManager.h"

#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace {

// One write may take only part of the text, so the rest is sent from where it stopped; an error
// drops what is left.
void writeAll(const std::string& text)
{
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(2, at, left);
        if (n <= 0)
            return; // nowhere else to say it
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

// The journal files each line of a message apart, so each carries the priority.
std::string journalLine(const Poco::Message& msg, const std::string& start)
{
    // The framework's trace priority is 8, one past syslog's last, so it goes out as 7.
    const int priority = std::min(static_cast<int>(msg.getPriority()), 7);
    const std::string prefix = "<" + std::to_string(priority) + ">";
    std::string line = prefix + start;
    // An error "a\nb" comes out as "<3>a\n<3>b\n"; start stands only in the first line.
    for (char c : msg.getText()) {
        line += c;
        if (c == '\n')
            line += prefix;
    }
    return line + "\n";
}

std::atomic<bool> consoleConfigured{false};

// Never destroyed: the framework's logging registry releases its channels after the statics
// of this file would be gone.
std::mutex& registryMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::set<LogFileChannel*>& registry()
{
    static auto* channels = new std::set<LogFileChannel*>;
    return *channels;
}

} // namespace

ConsoleLogChannel::ConsoleLogChannel()
    : journal(platform::standardErrorIsJournal())
{
    auto* pattern = new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S.%i [%p] %s: %t");
    pattern->setProperty("times", "local");
    formatter = pattern;
}

void ConsoleLogChannel::log(const Poco::Message& msg)
{
    if (journal) {
        writeAll(journalLine(msg, msg.getSource() + ": "));
        return;
    }
    std::string text;
    formatter->format(msg, text);
    writeAll(text + "\n");
}

void ConsoleLogChannel::logFormatted(const Poco::Message& msg)
{
    writeAll(journal ? journalLine(msg, "") : msg.getText() + "\n");
}

LogFileChannel::LogFileChannel()
    : console(new ConsoleLogChannel)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().insert(this);
}

LogFileChannel::~LogFileChannel()
{
    // Waits for a running reopenAll, which works on plain pointers, so that it never reaches an
    // instance whose members are gone.
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().erase(this);
}

void LogFileChannel::open()
{
    // The folder of a log file that the package or an administrator did not make.
    std::error_code ignored;
    // A failure here is left to the open below, whose exception reaches log and its fallback.
    std::filesystem::create_directories(std::filesystem::path(getProperty(PROP_PATH)).parent_path(), ignored);
    FileChannel::open();
}

void LogFileChannel::log(const Poco::Message& msg)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!onConsole) {
        try {
            FileChannel::log(msg);
            return;
        } catch (const std::exception& e) {
            fallBack(exceptionText(e));
        }
    }
    if (!consoleConfigured)
        console->logFormatted(msg);
}

void LogFileChannel::fallBack(const std::string& reason)
{
    onConsole = true;
    try {
        FileChannel::close();
    } catch (...) {
    }
    // Sent through log, since this text has not passed a formatter as the file's lines have.
    console->log(Poco::Message("Logging",
                               "Log file " + getProperty(PROP_PATH) + " cannot be written (" + reason + "): "
                                   + (consoleConfigured ? "its lines are only on the console" : "its lines go to the console instead")
                                   + " until it can be opened again (tried at the next SIGHUP)",
                               Poco::Message::PRIO_WARNING));
}

void LogFileChannel::reopen()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Nothing is opened here; a file that still fails falls back again, with a new warning, at its
    // next line.
    onConsole = false;
    FileChannel::close();
}

void LogFileChannel::setConsoleConfigured(bool configured)
{
    consoleConfigured = configured;
}

void LogFileChannel::reopenAll()
{
    std::lock_guard<std::mutex> lock(registryMutex());
    for (LogFileChannel* channel : registry())
        channel->reopen();
}
