// The rtsp ingest loop of StreamReader: a relay per connection attempt sends the source's
// transport stream to one loopback port, which serves the whole run.
#include "streams/StreamReader.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "streams/DatagramReceiver.h"
#include "streams/RtspRelay.h"

#include <Poco/Exception.h>

// The receiver outlives the relays: each pass starts a new relay towards the same port, reads
// until the relay ends or falls silent, then stops it and waits.
void StreamReader::_runRtsp()
{
    using Clock = std::chrono::steady_clock;
    DatagramReceiver receiver;
    try {
        receiver.openLoopback();
    } catch (const Poco::Exception& e) {
        // Without the port no relay has anywhere to send, so the run ends here instead of
        // retrying.
        _idleWithProblem("Cannot open a local port for the RTSP relay of " + shownUrl + ": "
                         + escapeForLog(e.displayText()));
        return;
    }

    while (keepRunning) {
        RtspRelay relay;
        std::string error;
        bool started = relay.start(source.url, receiver.localPort, &error);
        if (started) {
            // Possible only after start, when the relay's sender address is known. A failure here
            // is treated like a failed start, which is why stop is called below even though the
            // relay may be running.
            try {
                // Other local programs sending to the port are kept out.
                receiver.acceptOnlyFrom(relay.senderAddress());
            } catch (const Poco::Exception& e) {
                error = e.displayText();
                started = false;
            }
        }
        if (!started) {
            _reportProblem("The RTSP relay for " + shownUrl + " could not start: " + escapeForLog(error)
                           + " (retrying)");
            relay.stop();
            _wait(timings.retryWait);
            continue;
        }
        LOG_INFO(logger, "RTSP relay started: " + shownUrl + " -> " + receiver.description);
        // Starts with the relay, so the source has the whole of rtspNoData to send its first
        // packet.
        Clock::time_point lastData = Clock::now();
        bool delivering = false;

        while (keepRunning) {
            StreamChunk chunk;
            try {
                chunk = receiver.receiveBatch(timings.receiveWait);
            } catch (const Poco::Exception& e) {
                _reportProblem("Receiving the RTSP relay of " + shownUrl + " failed: " + escapeForLog(e.displayText()));
                break;
            }
            if (chunk) {
                // The count is raised after this call, so above 0 means an earlier connection has
                // delivered: false for the first connection, true for the first chunk of the
                // second.
                _deliver(chunk, !delivering && connectionCount > 0);
                if (!delivering) {
                    ++connectionCount;
                    LOG_INFO(logger, "RTSP source delivering: " + shownUrl);
                    delivering = true;
                }
                _clearProblem();
                lastData = Clock::now();
                // The relay's end is looked at only when a receive brings nothing, so packets
                // still waiting in the socket are delivered first.
                continue;
            }
            if (relay.hasStopped()) {
                _reportProblem(delivering ? "The RTSP source " + shownUrl + " ended (reconnecting)"
                                          : "The RTSP source " + shownUrl
                                              + " could not be opened. Check the address, the login and that the "
                                                "server is reachable (retrying)");
                break;
            }
            // Tested after each empty receive, so with the default times the relay is given up
            // about 15 to 15.5 s after the last data.
            if (Clock::now() - lastData >= timings.rtspNoData) {
                _reportProblem("No data from the RTSP source " + shownUrl + " for " + _seconds(timings.rtspNoData)
                               + " s (reconnecting)");
                break;
            }
        }
        relay.stop();
        _wait(timings.retryWait);
    }
    receiver.close();
}
