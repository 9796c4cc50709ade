#pragma once
#include <string>

namespace Poco::Net {
class HTTPServerRequest;
}

// Why the request's framing cannot be trusted, or the empty text: an HTTP version other than
// 1.0 and 1.1, more than one Host, Content-Length or Transfer-Encoding header, a
// Content-Length that is not a plain decimal number, a Transfer-Encoding other than
// "chunked", or both length headers at once. A server and a proxy in front of it could read
// such a request as two different ones, so it gets 400 and its connection ends.
std::string framingProblem(const Poco::Net::HTTPServerRequest& request);
