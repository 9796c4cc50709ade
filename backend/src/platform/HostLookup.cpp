#include "platform/HostLookup.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <signal.h>

namespace platform {

namespace {

// One asynchronous lookup. Whoever finishes last frees it: the waiter when the answer came in
// time, the completion callback when the waiter has given up.
struct Lookup {
    std::string host;
    std::string service;
    addrinfo hints {};
    gaicb request {};
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
};

void onFinished(sigval value)
{
    auto* lookup = static_cast<Lookup*>(value.sival_ptr);
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (lookup->abandoned) {
        lock.unlock();
        if (lookup->request.ar_result)
            ::freeaddrinfo(lookup->request.ar_result);
        delete lookup;
        return;
    }
    lookup->finished = true;
    lookup->done.notify_all();
}

} // namespace

std::vector<Poco::Net::SocketAddress> resolveHost(const std::string& host, std::uint16_t port,
                                                  std::chrono::milliseconds timeout, std::string& error)
{
    auto* lookup = new Lookup;
    lookup->host = host;
    lookup->service = std::to_string(port);
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->hints.ai_flags = AI_NUMERICSERV;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;

    sigevent notify {};
    notify.sigev_notify = SIGEV_THREAD;
    notify.sigev_notify_function = onFinished;
    notify.sigev_value.sival_ptr = lookup;
    gaicb* list[] = {&lookup->request};
    if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &notify); rc != 0) {
        error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
        delete lookup;
        return {};
    }

    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->done.wait_for(lock, timeout, [&] { return lookup->finished; })) {
        lookup->abandoned = true;
        error = "name resolution of " + host + " timed out";
        return {};
    }
    lock.unlock();
    std::vector<Poco::Net::SocketAddress> addresses;
    const int rc = ::gai_error(&lookup->request);
    if (rc != 0) {
        error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
    } else {
        for (const addrinfo* ai = lookup->request.ar_result; ai; ai = ai->ai_next)
            addresses.emplace_back(ai->ai_addr, static_cast<poco_socklen_t>(ai->ai_addrlen));
        if (addresses.empty())
            error = "cannot resolve " + host + ": no address";
    }
    if (lookup->request.ar_result)
        ::freeaddrinfo(lookup->request.ar_result);
    delete lookup;
    return addresses;
}

} // namespace platform
