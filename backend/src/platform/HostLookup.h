#pragma once
#include <Poco/Net/SocketAddress.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The addresses of a host name (or a literal address) for TCP on `port`, in the resolver's
// order, with a time-out: the system resolver has none of its own to set, and a hung DNS
// server would otherwise hold the caller for as long as the resolver's retries last. Each
// lookup runs on a short-lived thread of its own, which a lookup given up on leaves to end
// when the resolver returns. On
// failure the result is empty and `error` says why ("name resolution of <host> timed out",
// or the resolver's text). Any thread.
std::vector<Poco::Net::SocketAddress> resolveHost(const std::string& host, std::uint16_t port,
                                                  std::chrono::milliseconds timeout, std::string& error);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it stands for; any other
// address as it is.
Poco::Net::IPAddress unmappedAddress(const Poco::Net::IPAddress& address);

} // namespace platform
