/*
 * Turns an alarm event into one HTTP POST and reports what happened as a WebhookResult. send wraps
 * the work: deliver picks the address, body and headers from a fresh settings snapshot, checks the
 * target, posts and reads the start of the answer, and logOutcome then writes a masked account to
 * the log. deliver fills the result as it goes, so whatever was known before an exception survives
 * it. Bad header lines and invalid JSON only add warnings; a missing address, an unsupported
 * scheme or a refused target ends the delivery before a connection is made.
 */
#include "core/AlarmWebhook.h"

#include "core/HeaderLines.h"
#include "core/Log.h"
#include "core/OwnPortGuard.h"
#include "core/SecretFields.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "platform/HostLookup.h"
#include "platform/TlsClientContext.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/URI.h>

#include <algorithm>
#include <memory>

using Poco::JSON::Object;

namespace {

constexpr size_t kResponseKept = 512;
// deliver builds the redirect error from these two texts and logOutcome recognises it by them, so
// both places must keep using the same constants.
const std::string kRedirectPrefix = "redirect to ";
const std::string kRedirectSuffix = " not followed";

bool isTokenChar(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Tab (0x09) and bytes from 0x80 up pass; CR and LF do not, since they would start another header
// line. The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and
// fall under the first test.
bool isValueClean(const std::string& value)
{
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F)
            return false;
    }
    return true;
}

// The text of a member of "alarms"; empty when absent or not convertible.
std::string alarmsText(const Object::Ptr& alarms, const std::string& key)
{
    if (!alarms)
        return {};
    try {
        return alarms->optValue<std::string>(key, "");
    } catch (...) {
        return {};
    }
}

// Up to kResponseKept bytes of the body into `kept`. Reads through the stream buffer, so a
// time-out or reset after some bytes keeps those bytes and still throws.
void readBodyStart(std::istream& in, std::string& kept)
{
    std::streambuf* buffer = in.rdbuf();
    char chunk[kResponseKept];
    while (kept.size() < kResponseKept) {
        const std::streamsize held = buffer->in_avail();
        if (held <= 0) {
            // sgetc waits for more data without consuming it, so the next round finds the bytes in
            // the buffer and takes them with sgetn.
            if (buffer->sgetc() == std::char_traits<char>::eof())
                return;
            continue;
        }
        // Takes what is buffered but not past the limit: with 500 bytes kept and 200 held, only 12
        // are read. This also keeps the read within chunk.
        const auto want = std::min<std::streamsize>(held, static_cast<std::streamsize>(kResponseKept - kept.size()));
        kept.append(chunk, static_cast<size_t>(buffer->sgetn(chunk, want)));
    }
}

} // namespace

WebhookHeaders parseWebhookHeaders(const std::string& text, std::vector<std::string>& warnings)
{
    WebhookHeaders headers;
    for (const HeaderLine& line : splitHeaderLines(text)) {
        if (line.text.empty())
            continue;
        // The warnings reach the log and the browser, so they show the line masked.
        if (!line.named) {
            warnings.push_back(line.text + "  (expected \"Name: value\")");
            continue;
        }
        // An empty name is refused here, as the loop alone would let it pass. An empty value is
        // accepted.
        bool nameOk = !line.name.empty();
        for (char c : line.name)
            nameOk = nameOk && isTokenChar(static_cast<unsigned char>(c));
        if (!nameOk || !isValueClean(line.value)) {
            warnings.push_back(SecretFields::maskedHeaderLine(line) + "  (invalid characters)");
            continue;
        }
        // Header names are case-insensitive, so "HOST" is caught as well. A second length or
        // transfer coding could contradict the body that deliver really sends.
        const std::string lower = lowerAscii(line.name);
        if (lower == "host" || lower == "content-length" || lower == "transfer-encoding" || lower == "connection") {
            warnings.push_back(SecretFields::maskedHeaderLine(line) + "  (set by the HTTP layer, not configurable)");
            continue;
        }
        headers.emplace_back(line.name, line.value);
    }
    return headers;
}

AlarmWebhook::AlarmWebhook(SettingsStore* store, Poco::Logger& log, std::chrono::milliseconds deliveryTimeout)
    : settings(store)
    , logger(log)
    , timeout(deliveryTimeout)
{
}

// Exceptions end up as text in the result. A time-out while the body of a 200 answer is being read
// therefore leaves ok and status set and adds an error.
WebhookResult AlarmWebhook::send(const AlarmEvent& event) const
{
    WebhookResult result;
    const std::string kind = event.active ? "alarm" : "recovery";
    try {
        // Poco::Exception derives from std::exception, so its handler has to come first for
        // displayText to be used.
        deliver(event, kind, result);
    } catch (const Poco::Exception& e) {
        result.error = e.displayText();
    } catch (const std::exception& e) {
        result.error = e.what();
    } catch (...) {
        result.error = "unknown error";
    }
    // Logging has its own try: a failure there must not lose the result or break the promise not
    // to throw.
    try {
        logOutcome(event, kind, result);
    } catch (...) {
    }
    return result;
}

void AlarmWebhook::deliver(const AlarmEvent& event, const std::string& kind, WebhookResult& result) const
{
    Object::Ptr alarms;
    if (settings) {
        const Object::Ptr snap = settings->snapshot();
        if (snap && snap->isObject("alarms"))
            alarms = snap->getObject("alarms");
    }
    const std::string clearUrl = alarmsText(alarms, "webhookClearUrl");
    // A cleared alarm goes to webhookClearUrl when that is set; a raised one, or a cleared one
    // without such an address, goes to webhookUrl.
    result.url = event.active || clearUrl.empty() ? alarmsText(alarms, "webhookUrl") : clearUrl;
    if (result.url.empty()) {
        result.error = "no webhook URL configured";
        return;
    }

    const std::string bodyTemplate = alarmsText(alarms, event.active ? "webhookActiveBody" : "webhookClearBody");
    const std::string body =
        bodyTemplate.empty() ? defaultWebhookBody(event) : renderTemplate(bodyTemplate, placeholderValues(event));

    std::vector<std::string> headerWarnings;
    const WebhookHeaders headers = parseWebhookHeaders(alarmsText(alarms, "webhookHeaders"), headerWarnings);
    for (const std::string& warning : headerWarnings)
        result.warnings.push_back("header ignored: " + warning);

    // The last Content-Type among the configured headers wins over the default. It is needed
    // before the request exists, because it decides whether the body is checked as JSON.
    std::string contentType = "application/json";
    for (const auto& [name, value] : headers)
        if (lowerAscii(name) == "content-type")
            contentType = value;
    // The match is case-sensitive and also covers types such as "application/problem+json". The
    // parse result is discarded: a body that fails is still sent as it is.
    if (contentType.size() >= 4 && contentType.find("json") != std::string::npos) {
        try {
            Poco::JSON::Parser parser;
            parser.parse(body);
        } catch (const Poco::Exception& e) {
            result.warnings.push_back("the " + kind + " body is not valid JSON once the placeholders are filled in: "
                                      + e.displayText());
        }
    }

    // A malformed address throws here, and send turns that into the error text.
    const Poco::URI uri(result.url);
    const std::string scheme = uri.getScheme();
    if (scheme != "http" && scheme != "https") {
        result.error = "unsupported URL scheme '" + scheme + "' -- only http:// and https://";
        return;
    }
    // Checked before the session is created, so a refused target gets no request and attempted
    // stays false. getPort supplies the scheme's default, 443 for https, when the address names no
    // port.
    result.error = requestTargetProblem(OwnPortGuard(settings), uri.getHost(), uri.getPort(), timeout);
    if (!result.error.empty())
        return;
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (scheme == "https")
        // A context of its own: concurrent deliveries sharing one race inside OpenSSL's
        // certificate-lookup cache, and a delivery is rare enough to build one each time.
        session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(),
                                                                  platform::makeTlsClientContext());
    else
        session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
    // Poco::Timespan counts microseconds: the default of 5 s becomes 5,000,000.
    session->setTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count()));
    session->setKeepAlive(false);

    // An address with only a host has an empty path, but the request line needs at least "/".
    std::string target = uri.getPathAndQuery();
    if (target.empty())
        target = "/";
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentType(contentType);
    // Content-Type was set above and is skipped. set replaces an earlier value, so of two lines
    // with the same name the later one is sent.
    for (const auto& [name, value] : headers)
        if (lowerAscii(name) != "content-type")
            request.set(name, value);
    // The length is in bytes, not characters, and must match the body written below, or the
    // receiver would wait for more or cut it short.
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    request.setKeepAlive(false);

    // Set before sendRequest because connecting happens inside it: a refused connection still
    // counts as attempted.
    result.attempted = true;
    std::ostream& out = session->sendRequest(request);
    out << body;
    out.flush();

    Poco::Net::HTTPResponse response;
    std::istream& in = session->receiveResponse(response);
    result.status = static_cast<std::int32_t>(response.getStatus());
    result.ok = result.status >= 200 && result.status <= 299;
    // The session does not follow redirects itself, so a 302 ends here with ok false and the new
    // address in the error.
    if (result.status >= 300 && result.status <= 399 && response.has("Location"))
        result.error = kRedirectPrefix + response.get("Location") + kRedirectSuffix;
    readBodyStart(in, result.response);
    // Closes the connection, leaving any body beyond the kept part unread.
    session->reset();
}

void AlarmWebhook::logOutcome(const AlarmEvent& event, const std::string& kind, const WebhookResult& result) const
{
    for (const std::string& warning : result.warnings)
        LOG_WARNING(logger, "Webhook (" + kind + "): " + escapeForLog(warning));
    const std::string label = escapeForLog(event.channelId) + " (" + escapeForLog(event.channelName) + ")";
    // Addresses, redirect targets included, often hold a token: only scheme and host are logged.
    const std::string url = SecretFields::maskUrlForLog(result.url);
    // Works on a copy, so the caller's result keeps the full redirect target. The fixed texts take
    // 12 and 13 characters: an error of 45 holds a 20-character address, cut out from position 12
    // and masked. The size test makes sure that at least one character lies between them.
    std::string error = result.error;
    if (result.status != 0 && error.size() > kRedirectPrefix.size() + kRedirectSuffix.size()
        && error.rfind(kRedirectPrefix, 0) == 0)
        error = kRedirectPrefix
            + SecretFields::maskUrlForLog(error.substr(kRedirectPrefix.size(),
                                          error.size() - kRedirectPrefix.size() - kRedirectSuffix.size()))
            + kRedirectSuffix;
    if (result.ok) {
        LOG_INFO(logger, "Webhook " + kind + " sent for " + label + " to " + url + ": HTTP " + std::to_string(result.status));
    } else if (result.status != 0) {
        std::string line = "Webhook " + kind + " for " + label + " to " + url + ": HTTP " + std::to_string(result.status);
        if (!error.empty())
            line += " (" + escapeForLog(error) + ")";
        if (!result.response.empty())
            line += " -- " + escapeForLog(result.response);
        // An answer outside 2xx is logged with the start of its body, escaped so that it cannot
        // break the log line.
        LOG_WARNING(logger, line);
    } else {
        // Status 0: no answer arrived, or the delivery ended before a request. The address is
        // empty when none is configured.
        std::string line = "Failed to send webhook " + kind + " for " + label;
        if (!result.url.empty())
            line += " to " + url;
        LOG_WARNING(logger, line + ": " + escapeForLog(error));
    }
}
