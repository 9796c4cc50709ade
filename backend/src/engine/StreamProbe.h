#pragma once
#include <chrono>
#include <string>

namespace Poco {
class Logger;
}
class OwnPortGuard;
class SocketInterrupter;
struct StreamAddress;

// How a stream channel is read (its transportMode), as the probe decides it before the
// channel opens. Transport streams and undecided addresses go through the engine's own
// stream reader and FIFO; the other kinds are opened by libVLC from the address.
enum class TransportMode {
    TransportStream = 0,
    AudioOnly = 1,
    Undecided = 2, // not probed, probe failed, not recognised (the default)
    // A playlist or manifest whose address does not say so (no ".m3u8", no ".mpd").
    HlsPlaylist = 3,
    DashManifest = 4,
};

// One GET of the address (probed only when StreamAddress::probed says so) (following up to 5 redirects, each step limited by the time-out)
// that decides the transportMode from the answer's Content-Type or, when that says nothing,
// from the first bytes of the body. Every message goes to the logger at information level
// with the address masked. Synchronous on the caller's thread; keeps no state; never throws:
// every failure gives Undecided. An interrupter, when given, lets another thread end the
// probe's pending receive (the probe then fails). No hop, the first or a redirect's, goes to
// the logger's own ports that the guard names or to a link-local host (logged as a warning).
TransportMode probeStreamUrl(const StreamAddress& address, const OwnPortGuard& guard, Poco::Logger& logger,
                   std::chrono::milliseconds timeout = std::chrono::seconds(3), SocketInterrupter* interrupter = nullptr);
