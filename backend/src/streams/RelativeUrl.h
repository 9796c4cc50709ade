#pragma once
#include <string>

// Resolves a reference found in a playlist against the address of that playlist (RFC 3986,
// section 5.2): a bare file name replaces the last segment of the base's path, an absolute
// path replaces the whole path, dot segments are removed, "//host/path" takes the base's
// scheme. A reference holding "://" is already absolute and comes back unchanged. One that
// cannot be parsed or resolved also comes back unchanged, with the warning "Cannot resolve
// '<reference>' against '<base>': <text>" on the logger "AudioEngine" (both addresses
// masked, control characters escaped). Safe on any thread.
std::string resolveRelativeUrl(const std::string& base, const std::string& reference);
