#pragma once
#include <Poco/URI.h>

#include <string>

// References met in stream answers (playlist lines, Location headers) turned into absolute
// addresses. Pure functions, safe on any thread.

// Resolves the reference against `base` in place (RFC 3986, section 5.2). A network-path
// reference ("//host/path") keeps only the base's scheme; the URI library alone would read
// it as a path on the base's host. Throws the library's exceptions for a reference it
// cannot parse.
void resolveReferenceInPlace(Poco::URI& base, std::string reference);

// Resolves a reference found in a playlist against the address of that playlist: a bare
// file name replaces the last segment of the base's path, an absolute path replaces the
// whole path, dot segments are removed, "//host/path" takes the base's scheme. A reference
// holding "://" is already absolute and comes back unchanged. One that cannot be parsed or
// resolved also comes back unchanged; with `error` the library's text goes there and
// nothing is logged (the preview's use), else the warning "Cannot resolve '<reference>'
// against '<base>': <text>" goes to the logger "AudioEngine" (both addresses masked, control
// characters escaped).
std::string resolveRelativeUrl(const std::string& base, const std::string& reference, std::string* error = nullptr);
