/*
 * Query parameters are turned into the path of one archive file, and an address back into a query.
 * A channel and segment pair takes precedence and is joined below the channel's archive root; a
 * refused pair yields an empty address and does not fall back to the path parameter, which is
 * otherwise taken unchanged.
 */
#include "remote/MediaAddress.h"

#include "core/SettingsStore.h"

#include <Poco/URI.h>

namespace {

bool plainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

std::string encoded(const std::string& value)
{
    std::string out;
    Poco::URI::encode(value, "?#&=+;,/:@$ %", out);
    return out;
}

} // namespace

std::string MediaAddress::query() const
{
    if (!channel.empty())
        return "channel=" + encoded(channel) + "&segment=" + encoded(segment);
    return "path=" + encoded(path);
}

MediaAddress mediaAddressOf(const std::map<std::string, std::string>& query, const std::string& pathParameter,
                            const SettingsStore* settings)
{
    MediaAddress address;
    const auto channel = query.find("channel");
    const auto segment = query.find("segment");
    if (channel != query.end() && segment != query.end()) {
        const std::string& relative = segment->second;
        // Splitting at the first slash leaves any further one in the file name, where plainName
        // refuses it: "2026-12-01/a/b.wav" fails on "a/b.wav".
        const auto slash = relative.find('/');
        if (!settings || channel->second.empty() || slash == std::string::npos || !plainName(relative.substr(0, slash))
            || !plainName(relative.substr(slash + 1)))
            return address;
        std::string root = settings->channelArchiveRoot(channel->second);
        // Makes "/archive/" and "/archive" give the same path.
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        address.channel = channel->second;
        address.segment = relative;
        address.path = root + "/" + relative;
        return address;
    }
    if (const auto path = query.find(pathParameter); path != query.end())
        address.path = path->second;
    return address;
}
