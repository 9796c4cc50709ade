#pragma once
#include <string>
#include <string_view>

// Where the stream preview's routes begin; every URI of a rewritten playlist points there.
inline constexpr std::string_view kStreamRoutePrefix = "/api/stream/";

// The playlist with every URI (the URI lines, and the first URI="..." of each tag line)
// resolved against `baseUrl`, stripped of user information and pointed back through this
// channel's proxy route. Lines end with LF, the last one too.
std::string rewritePlaylist(const std::string& text, const std::string& baseUrl, const std::string& channelId);
