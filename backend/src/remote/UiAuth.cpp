#include "remote/UiAuth.h"

#include "core/Log.h"
#include "core/TextUtil.h"

#include <Poco/Logger.h>
#include <Poco/NumberParser.h>
#include <Poco/StringTokenizer.h>

#include <fstream>
#include <mutex>

namespace {

struct PasswordRecord {
    unsigned iterations = 0;
    std::string salt;
    std::string hash;
};

struct AuthState {
    std::mutex mutex;
    std::string path;
    bool hasRecord = false;
    PasswordRecord record;
};

AuthState& state()
{
    static AuthState s;
    return s;
}

Poco::Logger& logger()
{
    return Poco::Logger::get("UiAuth");
}

// "pbkdf2$<iterations>$<salt>$<hash>"
bool parseRecord(const std::string& line, PasswordRecord& out)
{
    Poco::StringTokenizer parts(line, "$");
    if (parts.count() != 4 || parts[0] != "pbkdf2" || parts[2].empty() || parts[3].empty())
        return false;
    unsigned iterations = 0;
    if (!Poco::NumberParser::tryParseUnsigned(parts[1], iterations) || iterations == 0)
        return false;
    out.iterations = iterations;
    out.salt = parts[2];
    out.hash = parts[3];
    return true;
}

} // namespace

namespace UiAuth {

void load(const std::string& passwordFilePath)
{
    AuthState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.path = passwordFilePath;
    s.hasRecord = false;
    s.record = PasswordRecord();
    try {
        std::ifstream in(passwordFilePath, std::ios::binary);
        std::string line;
        if (in && std::getline(in, line)) {
            while (!line.empty()
                   && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' || line.back() == '\t'))
                line.pop_back();
            PasswordRecord record;
            if (parseRecord(line, record)) {
                s.record = record;
                s.hasRecord = true;
            } else if (!line.empty()) {
                LOG_WARNING(logger(), "ui_password.dat is malformed -- ignoring it, login stays disabled");
            }
        }
    } catch (const std::exception& e) {
        LOG_WARNING(logger(), "reading password file failed: " + exceptionText(e));
    }
    if (s.hasRecord)
        LOG_INFO(logger(), "UI password is set: network clients must log in");
    else
        LOG_INFO(logger(), "No UI password is set: only loopback clients can use the web UI");
}

bool hasPassword()
{
    AuthState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.hasRecord;
}

} // namespace UiAuth
