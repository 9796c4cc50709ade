#include "core/UrlCredentials.h"

#include "core/TextUtil.h"

#include <algorithm>
#include <string_view>

namespace {

// Query parameters that webhook services put their secret in: Slack-, Teams- and
// Azure-style signatures and codes, API keys and plain tokens.
bool isTokenName(std::string name)
{
    name = lowerAscii(name);
    std::replace(name.begin(), name.end(), '-', '_');
    static const char* const exact[] = {"token", "access_token", "auth", "key", "apikey", "api_key", "secret",
                                        "password", "passwd", "pass", "pwd", "sig", "signature", "code"};
    for (const char* word : exact)
        if (name == word)
            return true;
    for (std::string_view end : {"token", "_key", "secret"})
        if (name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0)
            return true;
    return false;
}

} // namespace

UrlCredentials::UrlCredentials(const std::string& url)
    : text(url)
{
    const std::size_t sep = text.find("://");
    if (sep == std::string::npos || sep == 0)
        return;
    const std::size_t authBegin = sep + 3;
    const std::size_t authEnd = std::min(text.find_first_of("/?#", authBegin), text.size());
    const std::size_t at = std::string_view(text).substr(authBegin, authEnd - authBegin).rfind('@');
    hostBegin = authBegin;
    hostEnd = authEnd;
    // In a datagram address the part before the '@' is the source of a source-specific
    // multicast group ("udp://10.0.0.1@232.1.1.1:1234"), not a login.
    const std::string scheme = lowerAscii(text.substr(0, sep));
    const bool datagram = scheme == "udp" || scheme == "rtp";
    if (at != std::string::npos) {
        const std::size_t infoEnd = authBegin + at;
        const std::size_t colon = std::min(text.find(':', authBegin), infoEnd);
        if (!datagram) {
            pieces.push_back({"user", authBegin, colon});
            if (colon < infoEnd)
                pieces.push_back({"password", colon + 1, infoEnd});
        }
        hostBegin = infoEnd + 1;
    }
    const std::size_t hash = std::min(text.find('#', authEnd), text.size());
    const std::size_t query = text.find('?', authEnd);
    if (query == std::string::npos || query > hash)
        return;
    for (std::size_t begin = query + 1; begin < hash;) {
        const std::size_t end = std::min(text.find('&', begin), hash);
        const std::size_t equals = text.find('=', begin);
        if (equals < end && isTokenName(text.substr(begin, equals - begin)))
            pieces.push_back({"?" + lowerAscii(text.substr(begin, equals - begin)), equals + 1, end});
        begin = end + 1;
    }
}

bool UrlCredentials::present() const
{
    return std::any_of(pieces.begin(), pieces.end(), [&](const Piece& p) { return p.end > p.begin; });
}

bool UrlCredentials::carries(const std::string& mask) const
{
    return std::any_of(pieces.begin(), pieces.end(), [&](const Piece& p) { return value(p) == mask; });
}

std::string UrlCredentials::origin() const
{
    const std::size_t sep = text.find("://");
    if (sep == std::string::npos || hostEnd <= hostBegin)
        return std::string();
    return lowerAscii(text.substr(0, sep)) + "://" + lowerAscii(text.substr(hostBegin, hostEnd - hostBegin));
}

template <class With>
std::string UrlCredentials::replaced(With with) const
{
    std::string out;
    std::size_t done = 0;
    for (const Piece& piece : pieces) {
        out.append(text, done, piece.begin - done);
        out += with(piece);
        done = piece.end;
    }
    out.append(text, done, std::string::npos);
    return out;
}

std::string UrlCredentials::masked(const std::string& mask) const
{
    return replaced([&](const Piece& p) { return p.end > p.begin ? mask : std::string(); });
}

std::string UrlCredentials::maskedTokens(const std::string& mask) const
{
    return replaced([&](const Piece& p) { return p.name.front() == '?' && p.end > p.begin ? mask : value(p); });
}

std::string UrlCredentials::restored(const std::string& stored, const std::string& mask, bool& complete) const
{
    complete = true;
    // Only pieces of a name this address has are looked up.
    const UrlCredentials before(stored);
    const bool sameServer = !origin().empty() && origin() == before.origin();
    // The n-th piece of a name here matches the n-th piece of that name in the stored address.
    auto counterpart = [&](const Piece& piece) -> std::string {
        std::size_t index = 0;
        for (const Piece& p : pieces) {
            if (&p == &piece)
                break;
            index += p.name == piece.name;
        }
        for (const Piece& p : before.pieces)
            if (p.name == piece.name && index-- == 0)
                return before.value(p);
        return std::string();
    };
    return replaced([&](const Piece& p) {
        if (value(p) != mask)
            return value(p);
        std::string back = sameServer ? counterpart(p) : std::string();
        if (back.empty())
            complete = false;
        return back;
    });
}
