/*
 * Turns a reference into an absolute address through the URI library, falling back to the
 * reference as given when that throws.
 */
#include "streams/RelativeUrl.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "streams/StreamAddress.h"

void resolveReferenceInPlace(Poco::URI& base, std::string reference)
{
    if (reference.rfind("//", 0) == 0)
        reference.insert(0, base.getScheme() + ":");
    base.resolve(reference);
}

std::string resolveRelativeUrl(const std::string& base, const std::string& reference, std::string* error)
{
    if (reference.find("://") != std::string::npos)
        return reference;
    // Parsing the base can throw too, so a bad base also ends in the unchanged reference.
    try {
        Poco::URI resolved(base);
        resolveReferenceInPlace(resolved, reference);
        return resolved.toString();
    } catch (const std::exception& e) {
        // A caller that passes error reports the failure itself, hence the return before the log.
        if (error) {
            *error = exceptionText(e);
            return reference;
        }
        // Playlist lines are outside text: escaped before they reach the log.
        LOG_WARNING(Poco::Logger::get("AudioEngine"),
                    "Cannot resolve '" + escapeForLog(maskUrlPassword(reference)) + "' against '" +
                        escapeForLog(maskUrlPassword(base)) + "': " + escapeForLog(exceptionText(e)));
        return reference;
    }
}
