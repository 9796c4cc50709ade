#include "remote/SessionTable.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NameValueCollection.h>

#include <algorithm>

SessionTable::SessionTable(Clock c)
    : SessionTable(std::move(c), Limits())
{
}

SessionTable::SessionTable(Clock c, Limits l)
    : clock(std::move(c))
    , limits(l)
{
    limits.maxSessions = std::max<size_t>(limits.maxSessions, 1);
}

bool SessionTable::expired(const Session& session, std::int64_t now) const
{
    return now - session.lastUsed >= limits.idleNs || now - session.created >= limits.lifetimeNs;
}

void SessionTable::add(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex);
    const std::int64_t now = clock();
    std::erase_if(sessions, [&](const auto& item) { return expired(item.second, now); });
    if (sessions.size() >= limits.maxSessions) {
        const auto oldest = std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
            return a.second.created < b.second.created;
        });
        sessions.erase(oldest);
    }
    sessions[token] = Session{now, now};
}

void SessionTable::end(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex);
    sessions.erase(token);
}

bool SessionTable::has(const std::string& token) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = sessions.find(token);
    if (it == sessions.end())
        return false;
    const std::int64_t now = clock();
    if (expired(it->second, now)) {
        sessions.erase(it);
        return false;
    }
    it->second.lastUsed = now;
    return true;
}

void SessionTable::endAll()
{
    std::lock_guard<std::mutex> lock(mutex);
    sessions.clear();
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
