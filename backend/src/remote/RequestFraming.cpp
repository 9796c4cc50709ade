#include "remote/RequestFraming.h"

#include "platform/GuardedConnection.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/String.h>

namespace {

std::size_t count(const Poco::Net::HTTPServerRequest& request, const std::string& name)
{
    std::size_t n = 0;
    for (const auto& field : request) {
        if (Poco::icompare(field.first, name) == 0)
            ++n;
    }
    return n;
}

// What the web port serves. TRACE and CONNECT, and names no client of ours sends, are refused
// rather than routed like a GET.
bool servedMethod(const std::string& method)
{
    for (const char* served : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"})
        if (method == served)
            return true;
    return false;
}

} // namespace

std::string framingProblem(const Poco::Net::HTTPServerRequest& request)
{
    // The request is const here only by the factory's signature; reading its socket changes nothing.
    if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(const_cast<Poco::Net::HTTPServerRequest*>(&request))) {
        if (std::string problem = platform::GuardedConnection::problemOf(impl->socket()); !problem.empty())
            return problem;
    }
    if (!servedMethod(request.getMethod()))
        return "Unsupported method";
    const std::string& version = request.getVersion();
    if (version != Poco::Net::HTTPMessage::HTTP_1_0 && version != Poco::Net::HTTPMessage::HTTP_1_1)
        return "Unsupported HTTP version";
    if (count(request, "Host") > 1)
        return "Duplicate Host header";
    return std::string();
}
