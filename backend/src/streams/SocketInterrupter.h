#pragma once
#include <Poco/Net/StreamSocket.h>

#include <mutex>

// Lets a stopping thread end a blocking receive on the reader thread's socket at once. The
// socket is only shut down, never closed, so its descriptor stays the reader thread's until
// that thread detaches and closes it.
class SocketInterrupter {
public:
    // Reader thread: the socket may now be interrupted; shut down at once when an interrupt
    // came first.
    void attach(const Poco::Net::StreamSocket& socket);
    // Reader thread, before the socket is closed.
    void detach();
    // Any thread: shuts the attached socket down, and every socket attached until reset.
    void interrupt();
    // Before the reader thread starts again.
    void reset();

private:
    std::mutex mutex;
    int fd = -1;
    bool interrupted = false;
};
