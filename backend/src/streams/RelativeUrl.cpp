#include "streams/RelativeUrl.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "streams/StreamAddress.h"

#include <Poco/URI.h>

std::string resolveRelativeUrl(const std::string& base, const std::string& reference)
{
    if (reference.find("://") != std::string::npos)
        return reference;
    try {
        Poco::URI resolved(base);
        // A network-path reference ("//host/path") keeps only the base's scheme; the URI
        // library would read it as a path on the base's host.
        if (reference.rfind("//", 0) == 0)
            return Poco::URI(resolved.getScheme() + ":" + reference).toString();
        resolved.resolve(Poco::URI(reference));
        return resolved.toString();
    } catch (const std::exception& e) {
        // Playlist lines are outside text: escaped before they reach the log.
        LOG_WARNING(Poco::Logger::get("AudioEngine"),
                    "Cannot resolve '" + escapeForLog(maskUrlPassword(reference)) + "' against '" +
                        escapeForLog(maskUrlPassword(base)) + "': " + escapeForLog(exceptionText(e)));
        return reference;
    }
}
