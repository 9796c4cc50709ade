// The udp and rtp ingest loop of StreamReader.
#include "streams/StreamReader.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "streams/DatagramReceiver.h"

#include <Poco/Exception.h>

namespace {

constexpr int32_t kSmallReceiveBuffer = 1048576;

} // namespace

// The outer loop opens the receiver and the inner loop takes batches from it. Leaving the inner
// loop while keepRunning holds means close, a short pause and a new open.
void StreamReader::_runDatagram()
{
    using Clock = std::chrono::steady_clock;
    DatagramReceiver receiver;
    // Survive a reopen: while no data comes, the hint is shown once and the problem stays.
    Clock::time_point lastData = Clock::now();
    bool hintShown = false;

    while (keepRunning) {
        try {
            receiver.open(source);
        } catch (const Poco::Exception& e) {
            _reportProblem("Cannot receive " + shownUrl + ": " + escapeForLog(e.displayText()) + " (retrying)");
            _wait(timings.retryWait);
            continue;
        }
        LOG_INFO(logger, "Receiving " + receiver.description + " for " + shownUrl);
        // Only a warning: receiving goes on with the smaller buffer. A buffer of 425,984 bytes,
        // for example, is shown as 416 KB.
        if (receiver.receiveBufferBytes < kSmallReceiveBuffer)
            LOG_WARNING(logger, "Receive buffer for " + shownUrl + " is only "
                                    + std::to_string(receiver.receiveBufferBytes / 1024)
                                    + " KB -- a burst above that is lost. On Linux raise net.core.rmem_max.");
        const Clock::time_point openTime = Clock::now();
        Clock::time_point lossCheckTime = openTime;
        // Two marks follow the same counter at different paces. If lostPackets goes from 0 to 3
        // and then to 5 within one interval, _noteRtpLoss gets 3 and then 2, while the log later
        // reports 5 at once.
        uint64_t lostReported = 0;
        uint64_t lostNoted = 0;
        uint64_t nonTsReported = 0;
        bool delivered = false;

        while (keepRunning) {
            StreamChunk chunk;
            try {
                chunk = receiver.receiveBatch(timings.receiveWait);
            } catch (const Poco::Exception& e) {
                _reportProblem("Receiving " + shownUrl + " failed: " + escapeForLog(e.displayText()) + " (reopening)");
                break;
            }
            const Clock::time_point now = Clock::now();
            if (receiver.lostPackets > lostNoted) {
                _noteRtpLoss(receiver.lostPackets - lostNoted);
                lostNoted = receiver.lostPackets;
            }
            if (chunk) {
                // A connection counts only once an open has brought data, so an open that stays
                // silent leaves connectionCount alone. The flag for _deliver is true just for the
                // first chunk of an open that follows an earlier delivering one.
                const bool first = !delivered;
                if (first) {
                    delivered = true;
                    ++connectionCount;
                }
                _deliver(chunk, first && connectionCount > 1);
                lastData = now;
                hintShown = false;
                _clearProblem();
            } else if (now - lastData >= timings.noDataHint) {
                // This text may come again while the silence lasts, but only after further non-TS
                // datagrams have arrived; hintShown holds back the plain hint alone.
                if (receiver.nonTsDatagrams > nonTsReported) {
                    _reportProblem("Datagrams arrive on " + shownUrl + " but carry no MPEG-TS (RTP payload type "
                                   + std::to_string(receiver.lastPayloadType)
                                   + "). An RTSP source needs rtsp://; an RTP stream of bare audio or video is not "
                                     "supported.");
                    nonTsReported = receiver.nonTsDatagrams;
                } else if (!hintShown) {
                    _reportProblem("No data on " + shownUrl + " for " + _seconds(timings.noDataHint)
                                   + " s. Check that the source is sending, the multicast route and IGMP "
                                     "snooping, and the network interface (?iface=<local IP>).");
                }
                hintShown = true;
                // Counted from the open, not from the last data. A source that falls silent after
                // an hour is therefore reopened as soon as noDataHint has passed, while a fresh
                // open gets its full 30 s.
                if (now - openTime >= timings.reopenAfter)
                    break;
            }
            if (now - lossCheckTime >= timings.lossReportInterval) {
                if (receiver.lostPackets > lostReported) {
                    _logWarning(std::to_string(receiver.lostPackets - lostReported) + " RTP packet(s) lost on "
                                + shownUrl + " in the last minute -- the recording has gaps there");
                    lostReported = receiver.lostPackets;
                }
                // Moves on even when nothing was lost, so that the next message covers one
                // interval only.
                lossCheckTime = now;
            }
        }
        receiver.close();
        _wait(timings.reopenWait);
    }
    receiver.close();
}
