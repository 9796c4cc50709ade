/*
 * Keeps login sessions in a map keyed by the hash of their token and writes the map to a file when
 * it changes. Times in memory are on the monotonic clock, times in the file on the wall clock;
 * readLocked and saveLocked convert between the two. The methods open, add, end, has and endAll
 * take the mutex and then call the two Locked helpers, which expect it held, as it is not
 * recursive. Until open gives a path, saveLocked returns at once and the table lives in memory.
 */
#include "remote/SessionTable.h"

#include "core/Log.h"
#include "platform/AtomicFile.h"
#include "platform/Sha256.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NameValueCollection.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

namespace {

// Start of the file's first line, followed by a space and the password tag. readLocked compares
// the whole line, so a change of this text makes existing files count as holding no sessions.
const char* const kHeader = "vexmora-sessions 1";

std::string sha256Of(const std::string& text)
{
    platform::Sha256 digest;
    digest.update(text.data(), text.size());
    return digest.hex();
}

Poco::Logger& logger()
{
    return Poco::Logger::get("UiAuth");
}

} // namespace

SessionTable::SessionTable(Clock c)
    : SessionTable(std::move(c), Limits())
{
}

SessionTable::SessionTable(Clock c, Limits l, Clock wall)
    : clock(std::move(c))
    , limits(l)
    , wallClock(std::move(wall))
{
    // At least one place: with 0, add would look for the oldest session of an empty map and erase
    // its end iterator.
    limits.maxSessions = std::max<size_t>(limits.maxSessions, 1);
}

std::int64_t SessionTable::wallNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string SessionTable::tagOf(const std::string& passwordRecord)
{
    return sha256Of("ui_password:" + passwordRecord);
}

bool SessionTable::expired(const Session& session, std::int64_t now) const
{
    // Both limits are inclusive: a session last used exactly idleNs ago has expired.
    return now - session.lastUsed >= limits.idleNs || now - session.created >= limits.lifetimeNs;
}

void SessionTable::open(const std::string& file, const std::string& passwordTag)
{
    std::lock_guard<std::mutex> lock(mutex);
    path = file;
    tag = passwordTag;
    sessions.clear();
    readLocked();
    if (!path.empty())
        saveLocked(); // what expired or belonged to another password goes from the file too
}

// The file holds each session's limits on the wall clock; here they become times of the
// monotonic clock again. A file that cannot be read is no session.
void SessionTable::readLocked()
{
    // An empty path does not open, so a table kept in memory leaves here too.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return;
    std::string line;
    if (!std::getline(in, line) || line != std::string(kHeader) + " " + tag)
        return;
    const std::int64_t now = clock();
    const std::int64_t wallNow = wallClock();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string hash;
        std::int64_t endsAt = 0;
        std::int64_t idleEndsAt = 0;
        // 64 is the length of a SHA-256 in hex. A malformed line is skipped and the reading goes
        // on.
        if (!(fields >> hash >> endsAt >> idleEndsAt) || hash.size() != 64)
            continue;
        Session session;
        // With a lifetime of 7 days and an end 2 days ahead on the wall clock, created becomes now
        // minus 5 days. Time spent while the program was down therefore counts. The result may be
        // negative soon after a boot, which is harmless to expired, as it looks at differences.
        session.created = now - (limits.lifetimeNs - (endsAt - wallNow));
        session.lastUsed = now - (limits.idleNs - (idleEndsAt - wallNow));
        session.lastUsedSaved = session.lastUsed;
        if (!expired(session, now) && sessions.size() < limits.maxSessions)
            sessions[hash] = session;
    }
}

void SessionTable::saveLocked() const
{
    if (path.empty())
        return;
    const std::int64_t now = clock();
    const std::int64_t wallNow = wallClock();
    std::string text = std::string(kHeader) + " " + tag + "\n";
    for (auto& [hash, session] : sessions) {
        // Marked before the write, so a failing write is not tried again on the next request but
        // after another useSavedEveryNs or the next change.
        session.lastUsedSaved = session.lastUsed;
        text += hash + " " + std::to_string(wallNow + session.created + limits.lifetimeNs - now) + " "
            + std::to_string(wallNow + session.lastUsed + limits.idleNs - now) + "\n";
    }
    std::string error;
    if (platform::writeFileAtomically(path, text, 0600, &error) != platform::AtomicWriteResult::Ok)
        LOG_WARNING(logger(), "could not keep the sessions in " + path + ": " + error
                                  + " -- a restart will ask every screen to log in again");
}

void SessionTable::add(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex);
    const std::int64_t now = clock();
    // Expired sessions go first, so that a live one is not ended while a dead one holds a place.
    std::erase_if(sessions, [&](const auto& item) { return expired(item.second, now); });
    if (sessions.size() >= limits.maxSessions) {
        // Oldest means the earliest login, not the longest unused.
        const auto oldest = std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
            return a.second.created < b.second.created;
        });
        sessions.erase(oldest);
    }
    sessions[sha256Of(token)] = Session{now, now, now};
    saveLocked();
}

void SessionTable::end(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (sessions.erase(sha256Of(token)) > 0)
        saveLocked();
}

bool SessionTable::has(const std::string& token) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = sessions.find(sha256Of(token));
    if (it == sessions.end())
        return false;
    const std::int64_t now = clock();
    if (expired(it->second, now)) {
        sessions.erase(it);
        saveLocked();
        return false;
    }
    it->second.lastUsed = now;
    // With 5 minutes and a request every 10 seconds, the file is written about once in 5 minutes,
    // not on each request.
    if (now - it->second.lastUsedSaved >= limits.useSavedEveryNs)
        saveLocked();
    return true;
}

void SessionTable::endAll(const std::string& passwordTag)
{
    std::lock_guard<std::mutex> lock(mutex);
    sessions.clear();
    // Set before the save, which writes the tag into the first line.
    tag = passwordTag;
    saveLocked();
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
