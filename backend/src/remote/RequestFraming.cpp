#include "remote/RequestFraming.h"

#include <Poco/Net/HTTPServerRequest.h>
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

} // namespace

std::string framingProblem(const Poco::Net::HTTPServerRequest& request)
{
    const std::string& version = request.getVersion();
    if (version != Poco::Net::HTTPMessage::HTTP_1_0 && version != Poco::Net::HTTPMessage::HTTP_1_1)
        return "Unsupported HTTP version";
    for (const char* name : {"Host", "Content-Length", "Transfer-Encoding"}) {
        if (count(request, name) > 1)
            return std::string("Duplicate ") + name + " header";
    }
    const bool hasLength = request.has("Content-Length");
    const bool hasCoding = request.has("Transfer-Encoding");
    if (hasLength && hasCoding)
        return "Content-Length together with Transfer-Encoding";
    if (hasLength) {
        const std::string& length = request.get("Content-Length");
        if (length.empty() || length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos)
            return "Invalid Content-Length";
    }
    if (hasCoding && Poco::icompare(request.get("Transfer-Encoding"), "chunked") != 0)
        return "Unsupported Transfer-Encoding";
    return std::string();
}
