/*
 * Puts a time limit on the blocking getaddrinfo by running it on a detached thread, while the
 * caller waits on a condition variable. Both hold one reference-counted record, so whichever lets
 * go last frees it, and a late result lands in memory that still exists.
 */
#include "platform/HostLookup.h"

#include <condition_variable>
#include <mutex>
#include <netdb.h>
#include <system_error>
#include <thread>

namespace platform {

namespace {

// What the resolving thread hands back; shared, so that a waiter that gives up leaves it to
// the thread alone.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int result = 0;
    std::vector<Poco::Net::SocketAddress> addresses;
};

void resolve(const std::shared_ptr<Lookup>& lookup, const std::string& host, const std::string& service)
{
    addrinfo hints {};
    // Both IPv4 and IPv6 are asked for; naming the stream type keeps an address from coming back
    // once per socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    std::vector<Poco::Net::SocketAddress> addresses;
    for (const addrinfo* ai = rc == 0 ? found : nullptr; ai; ai = ai->ai_next)
        addresses.emplace_back(ai->ai_addr, static_cast<poco_socklen_t>(ai->ai_addrlen));
    if (found)
        ::freeaddrinfo(found);
    {
        // All three fields change under one lock, so a waiter that sees finished also sees the
        // matching result and addresses.
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->result = rc;
        lookup->addresses = std::move(addresses);
        lookup->finished = true;
    }
    lookup->done.notify_all();
}

} // namespace

std::vector<Poco::Net::SocketAddress> resolveHost(const std::string& host, std::uint16_t port,
                                                  std::chrono::milliseconds timeout, std::string& error)
{
    auto lookup = std::make_shared<Lookup>();
    try {
        // Lives only as long as the resolver takes; nothing waits for it once it is given up on.
        std::thread(resolve, lookup, host, std::to_string(port)).detach();
    } catch (const std::system_error& e) {
        error = "cannot resolve " + host + ": " + e.what();
        return {};
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    // The predicate covers spurious wake-ups and a resolver that finished before the wait began.
    if (!lookup->done.wait_for(lock, timeout, [&] { return lookup->finished; })) {
        error = "name resolution of " + host + " timed out";
        return {};
    }
    if (lookup->result != 0) {
        error = "cannot resolve " + host + ": " + ::gai_strerror(lookup->result);
        return {};
    }
    if (lookup->addresses.empty())
        error = "cannot resolve " + host + ": no address";
    return std::move(lookup->addresses);
}

Poco::Net::IPAddress unmappedAddress(const Poco::Net::IPAddress& address)
{
    const std::string text = address.toString();
    Poco::Net::IPAddress v4;
    // The prefix is 7 characters long, so ::ffff:a.b.c.d leaves a.b.c.d; a rest that does not
    // parse as IPv4 leaves the address unchanged.
    if (address.family() == Poco::Net::IPAddress::IPv6 && text.compare(0, 7, "::ffff:") == 0
        && Poco::Net::IPAddress::tryParse(text.substr(7), v4) && v4.family() == Poco::Net::IPAddress::IPv4)
        return v4;
    return address;
}

} // namespace platform
