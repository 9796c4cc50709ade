#pragma once
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPResponse.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Poco::Net

// The frame shared by every handler of the web port: JSON texts, request bodies, answers,
// file queries and the local UTC offset. Free functions without state; none of them throws.
// Their warnings go to the logger "Api".

// The text of {"error": message, "ok": false}.
std::string jsonError(const std::string& message);

// Compact JSON with the keys of objects in sorted order; "{}" when writing fails.
std::string toJsonText(const Poco::JSON::Object& object);
std::string toJsonText(const Poco::JSON::Array& array);

// Bodies of JSON requests: at most 1 MiB; a login or password change at most 4 KiB.
constexpr std::size_t maxJsonBody = 1048576;
constexpr std::size_t maxLoginBody = 4096;

// The body as a JSON object, or null when it is over `limit` bytes (then `oversized`, when
// given, is set), not declared as "application/json", empty, not an object or not valid
// JSON. A request with neither Content-Length nor chunked coding has no body. An oversized
// body is not read on (a declared one not at all): the connection ends after the answer.
Poco::JSON::Object::Ptr readJsonBody(Poco::Net::HTTPServerRequest& request, std::size_t limit = maxJsonBody,
                                     bool* oversized = nullptr);
// The error text of the 413 answer to a body over `limit` bytes.
std::string bodyTooLarge(std::size_t limit);

// The parameters of the request URI's query: values percent-decoded, "+" read as a space,
// names compared exactly, the last occurrence of a name winning. A query that cannot be
// parsed logs "Bad query string on <URI>: <text>" and gives no parameters.
std::map<std::string, std::string> queryParameters(const Poco::Net::HTTPServerRequest& request);
// The same, for a handler that answers an unreadable query itself: false with the parser's
// display text in `error` (and no parameters); logs nothing.
bool readQueryParameters(const Poco::Net::HTTPServerRequest& request, std::map<std::string, std::string>& parameters,
                         std::string& error);

// The same in the order the parameters stand in the query, every occurrence kept.
bool readQueryList(const Poco::Net::HTTPServerRequest& request,
                   std::vector<std::pair<std::string, std::string>>& parameters, std::string& error);

// For answers that hold their pool thread while they write (event stream, live audio): the
// server's socket time-out covers only receiving, so a client that stops reading would block
// a write, and the thread, for ever. This makes such a write fail after the same time-out.
void limitStalledWrites(Poco::Net::HTTPServerRequest& request);
// Shuts the request's connection down after an answer that could not be given whole: only a
// closed connection tells the client that the body it received is short.
void endConnectionEarly(Poco::Net::HTTPServerRequest& request);

// A member as the JSON library converts it to text: nothing when the member is absent; the
// empty text when it is null or cannot be converted.
std::optional<std::string> memberText(const Poco::JSON::Object& object, const std::string& name);
// A member as an integer; the default when it is absent, null or not convertible.
int memberInt(const Poco::JSON::Object& object, const std::string& name, int def);
// Whether the member is present with a value other than null.
bool hasNonNullMember(const Poco::JSON::Object& object, const std::string& name);

// Sends `body` as "application/json" under `status` with its standard reason and its
// length, so the connection stays open for the client's next request.
void sendJson(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
              const std::string& body);
// Sends `text` under `status` with its standard reason, without a content type or a
// declared length (the answers of the media and export routes).
void sendPlainText(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                   const std::string& text);
// The fixed answer {"ok":true} with status 200.
void sendOk(Poco::Net::HTTPServerResponse& response);

struct FileStat {
    bool ok = false; // the query ran
    bool exists = false;
    bool isFile = false; // a regular file
    bool isDirectory = false;
    std::uint64_t size = 0; // regular files only
};

// Follows symbolic links. A missing path is not an error; other failures give ok false.
FileStat statFile(const std::string& path);

// Local time minus UTC in seconds at instant t (seconds since 1970); 0 when the instant
// cannot be converted.
std::int32_t localUtcOffset(std::int64_t t);
