/*
 * Decides whether a sender's address falls into one of the configured IPv4 subnets. The
 * constructor and entryProblem() share parse(), so an entry is judged by the same rules when it is
 * checked and when it is used. Subnets and senders are both held in host byte order, which lets
 * allows() compare them with a plain mask.
 */
#include "remote/SenderAllowList.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace {

// The IPv4 address in host order; false for anything else (also an IPv6 address).
bool ipv4Of(const Poco::Net::IPAddress& address, std::uint32_t& value)
{
    in_addr raw {};
    if (address.family() == Poco::Net::IPAddress::IPv4) {
        std::memcpy(&raw, address.addr(), sizeof raw);
    } else if (address.isIPv4Mapped()) {
        // A mapped address (::ffff:a.b.c.d) has 16 bytes, the IPv4 part being the last four.
        std::memcpy(&raw, static_cast<const char*>(address.addr()) + 12, sizeof raw);
    } else {
        return false;
    }
    value = ntohl(raw.s_addr);
    return true;
}

} // namespace

SenderAllowList::SenderAllowList(const std::vector<std::string>& entries, std::vector<std::string>* rejected)
{
    // A bad entry is skipped and reported if the caller asked for it; the others still take
    // effect.
    for (const auto& entry : entries) {
        Subnet subnet {};
        if (parse(entry, subnet, nullptr))
            subnets.push_back(subnet);
        else if (rejected)
            rejected->push_back(entry);
    }
}

bool SenderAllowList::allowsEverySender() const
{
    // parse() gives a zero mask only for the entry kEverySender.
    for (const Subnet& subnet : subnets)
        if (subnet.mask == 0)
            return true;
    return false;
}

std::string SenderAllowList::entryProblem(const std::string& entry)
{
    Subnet subnet {};
    std::string problem;
    return parse(entry, subnet, &problem) ? std::string() : problem;
}

bool SenderAllowList::parse(const std::string& entry, Subnet& subnet, std::string* problem)
{
    const auto slash = entry.find('/');
    const std::string host = entry.substr(0, slash);
    in_addr raw {};
    // inet_pton takes only the dotted quad, never a short or octal form.
    if (host.empty() || ::inet_pton(AF_INET, host.c_str(), &raw) != 1) {
        if (problem)
            *problem = "'" + entry + "' is no IPv4 address or subnet (a.b.c.d or a.b.c.d/n)";
        return false;
    }
    unsigned bits = 32;
    if (slash != std::string::npos) {
        const char* first = entry.data() + slash + 1;
        const char* last = entry.data() + entry.size();
        const auto [end, error] = std::from_chars(first, last, bits);
        // Requiring end == last refuses "24x", and from_chars() itself takes no sign or leading
        // space for an unsigned value. The limit of 32 keeps the shift below from going negative.
        if (first == last || error != std::errc() || end != last || bits > 32) {
            if (problem)
                *problem = "'" + entry + "' has no prefix length from 0 to 32 after the '/'";
            return false;
        }
    }
    // Every sender there is: taken only when written as exactly that, never from a typo in
    // the prefix of a real network.
    if (bits == 0 && entry != kEverySender) {
        if (problem)
            *problem = "'" + entry + "' would let every sender in; write " + std::string(kEverySender)
                + " if that is meant";
        return false;
    }
    subnet.mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    subnet.network = ntohl(raw.s_addr) & subnet.mask;
    return true;
}

bool SenderAllowList::allows(const Poco::Net::IPAddress& sender) const
{
    std::uint32_t value = 0;
    // A plain IPv6 sender is refused here, even when the list lets every sender in.
    if (!ipv4Of(sender, value))
        return false;
    // The network was masked when parsed, so only the sender needs masking. An empty list allows
    // nobody.
    for (const auto& subnet : subnets)
        if ((value & subnet.mask) == subnet.network)
            return true;
    return false;
}
