#include "remote/SessionTable.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NameValueCollection.h>

void SessionTable::add(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex);
    tokens.insert(token);
}

void SessionTable::end(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex);
    tokens.erase(token);
}

bool SessionTable::has(const std::string& token) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return tokens.count(token) != 0;
}

void SessionTable::endAll()
{
    std::lock_guard<std::mutex> lock(mutex);
    tokens.clear();
}

std::string SessionTable::cookieOf(const Poco::Net::HTTPRequest& request)
{
    try {
        Poco::Net::NameValueCollection cookies;
        request.getCookies(cookies);
        return cookies.get("logger_session", std::string());
    } catch (...) {
        return std::string();
    }
}
