/*
 * Casts the request, then its server's parameters, to reach that server's warning limit, and logs
 * through it; if either cast fails, the warning is logged without a limit.
 */
#include "remote/RequestWarnings.h"

#include "core/Log.h"

#include <Poco/Net/HTTPServerRequest.h>

void requestWarning(const Poco::Net::HTTPRequest& request, Poco::Logger& logger, const std::string& text)
{
    const auto* received = dynamic_cast<const Poco::Net::HTTPServerRequest*>(&request);
    const auto* params = received ? dynamic_cast<const WebPortParams*>(&received->serverParams()) : nullptr;
    if (!params) {
        LOG_WARNING(logger, text);
        return;
    }
    // Filled in by admit(); zero leaves the text without the note.
    std::size_t held = 0;
    if (params->warnings().admit(held))
        LOG_WARNING(logger, text + (held ? " (" + std::to_string(held) + " more held back before)" : ""));
}
