#pragma once
#include <string>

namespace Poco::Net {
class HTTPServerRequest;
}

// Why the request cannot be trusted, or the empty text: what its connection found wrong
// with its framing (bare CR or LF, a folded header line, a malformed request line or header,
// a control character in a header value, more than one Content-Length or Transfer-Encoding,
// a Content-Length that is not a plain decimal number, a Transfer-Encoding other than
// "chunked", both length headers at once, a broken chunked body), a method the web port
// does not serve (TRACE, CONNECT or another name), an HTTP version other than 1.0 and 1.1, or
// more than one Host header. A server and a proxy in front of it could read such a request
// as two different ones, so it gets 400 and its connection ends.
std::string framingProblem(const Poco::Net::HTTPServerRequest& request);
