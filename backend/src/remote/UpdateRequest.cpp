/*
 * Carries out one HTTPS GET in two phases: open tries the resolved addresses in turn, sends the
 * request and judges the status, then read hands out the body piece by piece. open also settles
 * how the body is read, through the framework's stream when it is chunked and otherwise straight
 * from the socket. read uses the session, the response and the byte count that open leaves behind,
 * so it may be called only after open returned true.
 */
#include "remote/UpdateRequest.h"

#include "core/TextUtil.h"
#include "platform/HostLookup.h"
#include "platform/TlsClientContext.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Poco::Timespan counts microseconds: 10000 ms become 10000000.
Poco::Timespan timespanOf(std::chrono::milliseconds ms)
{
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(ms.count()) * 1000);
}

} // namespace

bool UpdateRequest::open(const std::string& url, std::chrono::milliseconds timeout, const OwnPortGuard& guard,
                         std::string& error)
{
    Poco::URI uri;
    try {
        uri = Poco::URI(url);
    } catch (const std::exception&) {
        error = "invalid URL";
        return false;
    }
    if (uri.getScheme() != "https" || uri.getHost().empty() || !uri.getUserInfo().empty()) {
        error = "invalid URL";
        return false;
    }
    const std::string host = uri.getHost();
    const std::uint16_t port = uri.getPort();
    std::string target = uri.getPathAndQuery(); // never the fragment
    // A request line needs a path, and an address that ends after the host has none.
    if (target.empty())
        target = "/";

    // The framework would resolve the name itself, without a time-out; it is given each
    // address instead, and checks the certificate against the name.
    const auto addresses = platform::resolveHost(host, port, timeout, error);
    for (const auto& address : addresses) {
        // A guarded address ends the whole attempt; later addresses of the same name are not
        // tried.
        error = guard.problem(address);
        if (!error.empty())
            return false;
        session = std::make_unique<Poco::Net::HTTPSClientSession>(address.host().toString(), port,
                                                                  platform::makeTlsClientContext());
        // The socket object is a handle to the session's own socket, so the name set here applies
        // to that connection. It must be set before sendRequest, which connects and shakes hands,
        // as the session itself knows only the numeric address.
        Poco::Net::SecureStreamSocket(session->socket()).setPeerHostName(host);
        session->setKeepAlive(false);
        session->setTimeout(timespanOf(timeout), timespanOf(timeout), timespanOf(timeout));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
        // Without this the session would fill in its own host, the numeric address, as the Host
        // header.
        request.setHost(host, port);
        request.set("User-Agent", "Vexmora-Logger/1.0");
        request.setKeepAlive(false);
        try {
            session->sendRequest(request);
        } catch (const Poco::Net::SSLException& e) {
            // SSLException also derives from std::exception, so it must be caught first. A TLS
            // failure ends the attempt, while a failed connection moves on to the next address.
            error = "TLS with " + host + " failed: " + exceptionText(e);
            return false;
        } catch (const std::exception& e) {
            error = "connect to " + host + ":" + std::to_string(port) + " failed: " + exceptionText(e);
            continue; // the next address
        }
        // The request has been sent by now, so a failure from here on is final and is not repeated
        // at another address.
        try {
            bodyStream = &session->receiveResponse(response);
        } catch (const Poco::Net::SSLException& e) {
            error = "TLS with " + host + " failed: " + exceptionText(e);
            return false;
        } catch (const std::exception& e) {
            error = "request failed: " + exceptionText(e);
            return false;
        }
        const int status = static_cast<int>(response.getStatus());
        if (status < 200 || status > 299) {
            error = "HTTP " + std::to_string(status);
            return false;
        }
        if (response.getChunkedTransferEncoding()) {
            // A stream swallows exceptions from its buffer and only sets badbit; with this mask
            // they are thrown again, so a failed read does not pass for the end of the body. The
            // normal end sets other bits and does not throw.
            bodyStream->exceptions(std::ios::badbit);
        } else {
            // Takes over the body bytes that the session read along with the header; reading the
            // socket alone would lose them. The largest value of `left` stands for an undeclared
            // length.
            session->drainBuffer(early);
            left = response.hasContentLength() ? static_cast<std::uint64_t>(response.getContentLength64())
                                               : std::numeric_limits<std::uint64_t>::max();
        }
        error.clear();
        return true;
    }
    return false;
}

std::size_t UpdateRequest::read(char* buffer, std::size_t size)
{
    if (response.getChunkedTransferEncoding()) {
        bodyStream->read(buffer, static_cast<std::streamsize>(size));
        return static_cast<std::size_t>(bodyStream->gcount());
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    // At the declared end the socket must not be read again, since that could wait for bytes that
    // never come.
    if (want == 0)
        return 0;
    std::size_t n = 0;
    if (earlyRead < early.size()) {
        n = std::min(want, early.size() - earlyRead);
        std::memcpy(buffer, early.begin() + earlyRead, n);
        earlyRead += n;
    } else {
        // The length parameter is an int, hence the cap. A connection closed early gives 0 like a
        // normal end; readBody tells the two apart by the declared length.
        const int got = session->socket().receiveBytes(buffer, static_cast<int>(std::min<std::size_t>(want, 1 << 30)));
        if (got <= 0)
            return 0;
        n = static_cast<std::size_t>(got);
    }
    // The mark for an undeclared length must stay as it is, or it would turn into a count.
    if (left != std::numeric_limits<std::uint64_t>::max())
        left -= n;
    return n;
}

std::int64_t UpdateRequest::contentLength() const
{
    return response.hasContentLength() ? static_cast<std::int64_t>(response.getContentLength64()) : -1;
}
