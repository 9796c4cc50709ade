/*
 * Decides whether an address may be fetched on behalf of a channel, and reads one upstream answer
 * as a playlist, as a first few bytes or as a stream copied to a client. The reading methods share
 * one HttpGet, so each goes on where the last one stopped. Bytes already taken from it are
 * therefore passed to readPlaylist as its start. Throughout, a vector is sized to the wanted
 * length before a read and holds what arrived afterwards.
 */
#include "remote/UpstreamClient.h"

#include "core/OwnPortGuard.h"
#include "core/ShuttingDown.h"
#include "core/TextUtil.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <stdexcept>
#include <vector>

using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPlaylistReadSize = 65536;
constexpr std::size_t kCopyBufferSize = 8192;

// An empty result means that the address is acceptable; callers test for that.
std::string problemOf(const Poco::URI& uri)
{
    if (uri.getScheme() != "http" && uri.getScheme() != "https")
        return "scheme '" + uri.getScheme() + "' is not http/https";
    if (!uri.getUserInfo().empty())
        return "URL carries userinfo";
    return std::string();
}

// Runs in the constructor's initializer list, before the HttpGet member exists, so a refused
// target throws before a request is made.
HttpGet::Options fetchOptions(const std::string& url, const char* userAgent, std::chrono::milliseconds timeout,
                              const OwnPortGuard& guard)
{
    const Poco::URI uri(url);
    if (std::string problem = requestTargetProblem(guard, uri.getHost(), uri.getPort(), timeout); !problem.empty())
        throw std::runtime_error(problem);
    HttpGet::Options o;
    o.userAgent = userAgent;
    o.timeout = timeout;
    // Following a redirect would lead to a host and port that the check above has not seen.
    o.maxRedirects = 0;
    return o;
}

} // namespace

bool checkUpstreamUrl(const std::string& target, const std::string& channelUrl, std::string& reason)
{
    try {
        const Poco::URI t(target);
        const Poco::URI c(channelUrl);
        if (std::string problem = problemOf(t); !problem.empty()) {
            reason = problem;
            return false;
        }
        // The empty host is refused separately, since two addresses without a host would otherwise
        // count as equal.
        if (t.getHost().empty() || lowerAscii(t.getHost()) != lowerAscii(c.getHost())) {
            reason = "host '" + t.getHost() + "' does not match the channel upstream '" + c.getHost() + "'";
            return false;
        }
        // Poco gives the scheme's well-known port when the address names none, so an http address
        // without a port matches one with ":80".
        if (t.getPort() != c.getPort()) {
            reason = "port " + std::to_string(t.getPort()) + " does not match the channel upstream port "
                + std::to_string(c.getPort());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        reason = "unparseable URL: " + exceptionText(e);
    }
    return false;
}

// Unlike checkUpstreamUrl this does not catch the exception for an address that cannot be parsed;
// the caller has to.
std::string UpstreamClient::fetchProblem(const std::string& url)
{
    return problemOf(Poco::URI(url));
}

UpstreamClient::UpstreamClient(const std::string& url, const char* userAgent, std::chrono::milliseconds timeout,
                               const OwnPortGuard& guard)
    : get(fetchOptions(url, userAgent, timeout, guard))
    , response(&get.open(url))
{
}

std::string UpstreamClient::readPlaylist(std::string start)
{
    if (start.size() > kPlaylistCap)
        throw PlaylistTooLarge{};
    std::string text = std::move(start);
    std::vector<std::uint8_t> chunk;
    for (;;) {
        chunk.resize(kPlaylistReadSize);
        const HttpGet::BodyEnd end = get.readChunk(chunk);
        // Checked before appending, so the text never grows past the cap; the start counts towards
        // it as well.
        if (text.size() + chunk.size() > kPlaylistCap)
            throw PlaylistTooLarge{};
        text.append(chunk.begin(), chunk.end());
        // Must come before the short-read test below, which would return a playlist cut off by the
        // time-out as if it were whole.
        if (end == HttpGet::BodyEnd::TimedOut)
            throw Poco::TimeoutException("the host stopped sending the playlist");
        // A short read marks the end. A body of exactly 65536 bytes therefore takes a second read,
        // which brings nothing.
        if (chunk.size() < kPlaylistReadSize)
            return text;
    }
}

// True means that the input ran out before `enough` was satisfied, false that it was satisfied.
// `enough` gets no argument, so it has to look at `head` itself.
bool UpstreamClient::readHead(std::vector<std::uint8_t>& head, const std::function<bool()>& enough,
                              SteadyClock::time_point deadline)
{
    // Small reads: a read returns only when it is full, and a slow stream's first bytes
    // should decide at once.
    constexpr std::size_t kHeadReadSize = 512;
    std::vector<std::uint8_t> chunk;
    while (!enough()) {
        chunk.resize(kHeadReadSize);
        get.readChunk(chunk, deadline);
        head.insert(head.end(), chunk.begin(), chunk.end());
        if (chunk.size() < kHeadReadSize)
            return true; // the body ended, or nothing more came in time
    }
    return false;
}

UpstreamClient::Copied UpstreamClient::copyTo(std::ostream& out, std::chrono::milliseconds step,
                                              std::chrono::milliseconds noDataLimit)
{
    const Poco::Timespan stepSpan(std::chrono::duration_cast<std::chrono::microseconds>(step).count());
    // Bounds each wait on the socket to one step, so the loop comes round to test shuttingDown and
    // the silence limit even when the host sends nothing.
    get.session().socket().setReceiveTimeout(stepSpan);
    Copied copied;
    std::vector<std::uint8_t> buffer;
    SteadyClock::time_point lastData = SteadyClock::now();
    while (!shuttingDown.load() && out.good()) {
        buffer.resize(kCopyBufferSize);
        const HttpGet::BodyEnd end = get.readChunk(buffer, SteadyClock::now() + step);
        // Data goes first whatever `end` says: a last partial block is written, and only a read
        // that brings nothing can mark the copy complete.
        if (!buffer.empty()) {
            out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
            out.flush();
            copied.bytes += buffer.size();
            // Taken after the write, so time spent waiting for a slow client does not count as
            // silence of the host.
            lastData = SteadyClock::now();
        } else if (end == HttpGet::BodyEnd::Ended) {
            copied.complete = true;
            // Silence is tested only after an empty read, so the copy may end up to about a step
            // after the limit. `complete` stays false, which tells this end from a finished body.
            break;
        } else if (SteadyClock::now() - lastData >= noDataLimit) {
            break;
        }
    }
    return copied;
}
