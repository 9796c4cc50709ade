/*
 * Gives the request handlers their common input and output steps. On the way in, body and query
 * readers turn bad input into a null pointer, an empty map, a default or false, so a handler can
 * test a result instead of catching exceptions. On the way out, JSON values become text through
 * one serialiser and leave through sendJson with their length. The last two functions reach past
 * the HTTP classes to the connection's socket, for answers that may stall or break off.
 */
#include "remote/ApiFrame.h"
#include "remote/RequestWarnings.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "platform/LocalUtcOffset.h"

#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <sys/stat.h>

namespace {

// Also the most that is read beyond the limit when a body comes without a declared length.
constexpr size_t kReadStep = 16384;

Poco::Logger& apiLogger()
{
    return Poco::Logger::get("Api");
}

template <class T>
std::string stringify(const T& value)
{
    // A value that cannot be written becomes "{}", so the client still gets valid JSON; the caller
    // cannot tell this from an empty object.
    try {
        std::ostringstream out;
        Poco::JSON::Stringifier::stringify(value, out, 0);
        return out.str();
    } catch (...) {
        return "{}";
    }
}

} // namespace

std::string jsonError(const std::string& message)
{
    Poco::JSON::Object object;
    object.set("error", message);
    object.set("ok", false);
    return toJsonText(object);
}

std::string toJsonText(const Poco::JSON::Object& object)
{
    return stringify(object);
}

std::string toJsonText(const Poco::JSON::Array& array)
{
    return stringify(array);
}

// Null stands for several cases: too long, not declared as JSON, empty, not an object, or
// malformed. Only the first sets *oversized, and nothing here resets it, so the caller must start
// it at false.
Poco::JSON::Object::Ptr readJsonBody(Poco::Net::HTTPServerRequest& request, std::size_t limit, bool* oversized)
{
    try {
        std::string body;
        // A declared length over the limit is refused before a byte is read; a chunked body
        // declares none and is measured in the loop.
        bool tooLong = request.hasContentLength() && request.getContentLength64() > static_cast<Poco::Int64>(limit);
        std::istream& in = request.stream();
        char buf[kReadStep];
        // A request without a declared length has no body; the framework would instead
        // wait for the client to close its side.
        const bool hasBody = request.hasContentLength() || request.getChunkedTransferEncoding();
        // With a limit of 20000, a first full step of 16384 bytes is kept; a second would make
        // 32768, so it is dropped and the loop ends.
        while (hasBody && !tooLong && in.good()) {
            // The last, short read puts the stream in a failed state but still delivers bytes, so
            // the count decides and not the state.
            in.read(buf, sizeof buf);
            const auto n = static_cast<size_t>(in.gcount());
            if (n == 0)
                break;
            // Reading on would only give a slow or endless sender the thread for longer.
            tooLong = body.size() + n > limit;
            if (!tooLong)
                body.append(buf, n);
        }
        if (tooLong) {
            if (oversized)
                *oversized = true;
            requestWarning(request, apiLogger(),
                           "Rejecting oversized request body on " + escapeForLog(request.getURI()));
            return nullptr;
        }
        const std::string contentType = request.get("Content-Type", "");
        // Only the first 16 characters, the length of "application/json", are compared, so a
        // charset may follow.
        if (contentType.size() < 16 || contentType.compare(0, 16, "application/json") != 0 || body.empty())
            return nullptr;
        // Only an object can be the answer; arrays and bare values are not parsed at all.
        const size_t first = body.find_first_not_of(" \t\r\n");
        if (first == std::string::npos || body[first] != '{')
            return nullptr;
        Poco::JSON::Parser parser;
        Poco::Dynamic::Var value = parser.parse(body);
        // Extracting a type other than the one held would throw.
        if (value.type() != typeid(Poco::JSON::Object::Ptr))
            return nullptr;
        return value.extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::JSON::JSONException& e) {
        requestWarning(request, apiLogger(), "Malformed JSON body: " + escapeForLog(exceptionText(e)));
    } catch (const std::exception& e) {
        requestWarning(request, apiLogger(), "Could not parse request body: " + escapeForLog(exceptionText(e)));
    }
    return nullptr;
}

std::string bodyTooLarge(std::size_t limit)
{
    // 2097152 gives "2 MiB" and 65536 gives "64 KiB". A limit that is no multiple of 1024 is
    // rounded down.
    return limit % 1048576 == 0 ? "The request body is larger than " + std::to_string(limit / 1048576) + " MiB"
                                : "The request body is larger than " + std::to_string(limit / 1024) + " KiB";
}

bool readQueryList(const Poco::Net::HTTPServerRequest& request,
                   std::vector<std::pair<std::string, std::string>>& parameters, std::string& error)
{
    // The URI class throws on a malformed address. On success the list keeps the order of the
    // query and repeated names.
    try {
        parameters = Poco::URI(request.getURI()).getQueryParameters();
        return true;
    } catch (const std::exception& e) {
        error = exceptionText(e);
        parameters.clear();
        return false;
    }
}

bool readQueryParameters(const Poco::Net::HTTPServerRequest& request, std::map<std::string, std::string>& parameters,
                         std::string& error)
{
    parameters.clear();
    try {
        std::vector<std::pair<std::string, std::string>> list;
        if (!readQueryList(request, list, error))
            return false;
        // A repeated name keeps its last value: "a=1&a=2" gives a = 2. Callers that need both use
        // readQueryList.
        for (auto& [name, value] : list)
            parameters[name] = std::move(value);
        return true;
    } catch (const std::exception& e) {
        error = exceptionText(e);
        parameters.clear();
        return false;
    }
}

std::map<std::string, std::string> queryParameters(const Poco::Net::HTTPServerRequest& request)
{
    std::map<std::string, std::string> parameters;
    std::string error;
    // After a bad query the map is empty, so the handler goes on as if no parameter had been sent.
    if (!readQueryParameters(request, parameters, error))
        requestWarning(request, apiLogger(),
                       "Bad query string on " + escapeForLog(request.getURI()) + ": " + escapeForLog(error));
    return parameters;
}

// Nothing when the member is absent, an empty text when it is null or cannot be converted,
// otherwise its text; the number 5 gives "5".
std::optional<std::string> memberText(const Poco::JSON::Object& object, const std::string& name)
{
    if (!object.has(name))
        return std::nullopt;
    try {
        const Poco::Dynamic::Var value = object.get(name);
        if (value.isEmpty())
            return std::string();
        return value.convert<std::string>();
    } catch (...) {
        return std::string();
    }
}

// The default covers an absent or null member as well as one that does not convert or fit an int.
// A text such as "12" is converted and gives 12.
int memberInt(const Poco::JSON::Object& object, const std::string& name, int def)
{
    try {
        const Poco::Dynamic::Var value = object.get(name);
        if (value.isEmpty())
            return def;
        return value.convert<int>();
    } catch (...) {
        return def;
    }
}

bool hasNonNullMember(const Poco::JSON::Object& object, const std::string& name)
{
    return object.has(name) && !object.isNull(name);
}

void sendJson(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
              const std::string& body)
{
    response.setStatusAndReason(status);
    response.setContentType("application/json");
    // With its length the answer keeps the connection open for the client's next request
    // (the dashboard polls); without it every answer would end its connection.
    response.setContentLength64(static_cast<Poco::Int64>(body.size()));
    response.sendBuffer(body.data(), body.size());
}

void sendPlainText(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                   const std::string& text)
{
    // No length is set, so unlike sendJson this answer ends its connection; the content type stays
    // as the caller left it.
    response.setStatusAndReason(status);
    response.send() << text;
}

void sendOk(Poco::Net::HTTPServerResponse& response)
{
    sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, "{\"ok\":true}");
}

FileStat statFile(const std::string& path)
{
    FileStat result;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A missing path is a successful answer: ok is true and exists false. ENOTDIR belongs here
        // too, as for "/a/file/x" where "/a/file" is a regular file. With ok false, whether the
        // path exists is unknown.
        if (errno == ENOENT || errno == ENOTDIR) {
            result.ok = true;
            return result;
        }
        LOG_WARNING(apiLogger(), "Cannot stat '" + escapeForLog(path) + "': " + std::strerror(errno));
        return result;
    }
    result.exists = true;
    result.isDirectory = S_ISDIR(st.st_mode);
    result.isFile = S_ISREG(st.st_mode);
    if (result.isFile)
        result.size = static_cast<std::uint64_t>(st.st_size);
    result.ok = true;
    return result;
}

std::int32_t localUtcOffset(std::int64_t t)
{
    return platform::localUtcOffset(t);
}

void limitStalledWrites(Poco::Net::HTTPServerRequest& request)
{
    // The send timeout takes over the socket's receive timeout, so one setting bounds both
    // directions. A request of another class is left as it is.
    if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request)) {
        Poco::Net::StreamSocket& socket = impl->socket();
        socket.setSendTimeout(socket.getReceiveTimeout());
    }
}

void endConnectionEarly(Poco::Net::HTTPServerRequest& request)
{
    try {
        // Shutting the socket down lets a client that still waits for announced bytes see the end
        // at once.
        dynamic_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket().shutdown();
    } catch (const Poco::Exception&) { // the peer has gone already
    }
}
