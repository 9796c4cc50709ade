// The HTTP and HTTPS ingest loop of StreamReader.
#include "streams/StreamReader.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "streams/HttpGet.h"

#include <Poco/Exception.h>
#include <Poco/String.h>


namespace {

constexpr size_t kChunkBytes = 32768;
// What has come is handed on after this long at the latest: a radio of 64 kbit/s fills a
// chunk in four seconds, which its decoder, its meter and the rate watch would wait for.
constexpr std::chrono::milliseconds kDeliverAfter{200};
// Also the limit by which _redirectProblem recognises a loop.
constexpr int kMaxRedirects = 5;
const char* const kUserAgent = "VexmoraLogger/1.0 (StreamReader)";

bool isWebPage(const Poco::Net::HTTPResponse& response)
{
    // Comparing nine characters lets "text/html; charset=utf-8" match too, in upper or lower case.
    // A shorter or empty type simply does not match.
    return Poco::icompare(response.getContentType().substr(0, 9), "text/html") == 0;
}

} // namespace

// Each pass of the outer loop is one connection: open, check status and content type, then read
// chunks until the body ends, falls silent or is dropped on request. A refused answer or an
// exception waits retryWait, a finished body endedWait.
void StreamReader::_runHttp()
{
    while (keepRunning) {
        try {
            HttpGet::Options options;
            options.userAgent = kUserAgent;
            options.timeout = timings.connectTimeout;
            options.maxRedirects = kMaxRedirects;
            options.interrupter = &interrupter;
            options.guard = &guard;
            HttpGet get(options);
            const Poco::Net::HTTPResponse& response = get.open(source.url);
            const int status = response.getStatus();
            if (status != Poco::Net::HTTPResponse::HTTP_OK) {
                _reportProblem(_redirectProblem(get, status));
                _wait(timings.retryWait);
                continue;
            }
            if (isWebPage(response)) {
                _reportProblem("The source answered with a web page (text/html) instead of a stream: " + shownUrl
                               + " (retrying)");
                _wait(timings.retryWait);
                continue;
            }
            // A request made before this connection stood must not drop it after its first chunk.
            reconnectAsked = false;
            LOG_INFO(logger, "StreamReader connected successfully to: " + shownUrl);
            // The framework applies a session's time-outs only when it connects.
            const Poco::Timespan readTimeout(
                std::chrono::duration_cast<std::chrono::microseconds>(timings.readTimeout).count());
            get.session().socket().setReceiveTimeout(readTimeout);
            get.session().socket().setSendTimeout(readTimeout);

            uint64_t received = 0;
            bool silent = false;
            bool dropped = false;
            while (keepRunning) {
                // A new buffer for each read, because _deliver shares ownership of the chunk; a
                // later read never overwrites one already handed on.
                auto chunk = std::make_shared<std::vector<uint8_t>>(kChunkBytes);
                const auto began = std::chrono::steady_clock::now();
                const HttpGet::BodyEnd end = get.readChunk(*chunk, began + kDeliverAfter);
                // The deadline only hands on what came; a read that waited out the socket's
                // time-out means the source went silent.
                silent = end == HttpGet::BodyEnd::TimedOut
                    && std::chrono::steady_clock::now() - began >= timings.readTimeout;
                // Nothing came. If only the 200 ms deadline passed, the connection is still good
                // and is read again; a silent or ended body leaves the loop.
                if (chunk->empty()) {
                    if (end == HttpGet::BodyEnd::TimedOut && !silent)
                        continue;
                    break;
                }
                // At 64 kbit/s, 200 ms bring about 1,600 bytes, which would otherwise keep a
                // 32,768-byte allocation for as long as the chunk is held.
                if (chunk->size() < kChunkBytes)
                    chunk->shrink_to_fit();
                const bool first = received == 0;
                if (first)
                    ++connectionCount;
                received += chunk->size();
                _deliver(chunk, first && connectionCount > 1);
                _clearProblem();
                // Checked after the delivery, so the last bytes before a silence or an end are not
                // lost. A full chunk is always followed by another read, which then comes back
                // empty if the body is over.
                if (silent || (end == HttpGet::BodyEnd::Ended && chunk->size() < kChunkBytes))
                    break;
                // Reading and clearing in one step means a request is acted on once. It is looked
                // at only after a delivery, as it concerns what the source sends.
                if ((dropped = reconnectAsked.exchange(false)))
                    break;
            }
            // A stop is no fault of the source, so it gives no message and no wait.
            if (!keepRunning)
                break;
            // A silent source is a problem to show, not a routine reconnect.
            if (dropped)
                _logWarning("StreamReader dropped the connection to " + shownUrl
                            + ": what it sends gives no audio, reconnecting in 1s...");
            else if (silent)
                _reportProblem("No data from " + shownUrl + " for " + _seconds(timings.readTimeout)
                               + " s (reconnecting)");
            else if (received == 0)
                _reportProblem("No data from " + shownUrl + ": the stream ended before its first byte (reconnecting)");
            else
                _logWarning("StreamReader stream ended or socket closed for " + shownUrl + ", reconnecting in 1s...");
            _wait(timings.endedWait);
        } catch (const std::exception& e) {
            // An exception that arrives after the stop ends the loop quietly instead of being
            // shown as a failure of the source.
            if (!keepRunning)
                break;
            _reportProblem("Cannot read the source " + shownUrl + ": " + escapeForLog(exceptionText(e)) + " (retrying)");
            _wait(timings.retryWait);
        }
    }
}

// Chooses the text from the most specific case to the general one. A 302 after five followed
// redirects is called a loop, a 302 to another scheme names its target, and a 404 or a redirect
// that fits neither case gives just the status.
std::string StreamReader::_redirectProblem(const HttpGet& get, int status) const
{
    if (status >= 300 && status <= 399) {
        if (get.redirectsFollowed() >= kMaxRedirects)
            return "The source redirects in a loop (more than " + std::to_string(kMaxRedirects)
                + " redirects, the last with HTTP " + std::to_string(status) + "): " + shownUrl + " (retrying)";
        // The target comes from the source and may hold a login, so its password is masked and its
        // text escaped before it is shown.
        if (!get.unfollowedRedirect().empty())
            return "The source redirects to " + escapeForLog(maskUrlPassword(get.unfollowedRedirect().toString()))
                + ", which is no http or https address: " + shownUrl + " (retrying)";
    }
    return "The source answered HTTP " + std::to_string(status) + ": " + shownUrl + " (retrying)";
}
