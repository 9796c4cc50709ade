#pragma once
#include <chrono>

// Time constants of a stream reader's ingest loops. The defaults are the production
// values; tests shorten them.
struct StreamTimings {
    // Connecting, sending the request and waiting for the answer's header.
    std::chrono::milliseconds connectTimeout{8000};
    // Without a byte while the body streams; the connection is then given up.
    std::chrono::milliseconds readTimeout{10000};
    // Pause after a stream that ended.
    std::chrono::milliseconds endedWait{1000};
    // Pause after a refused answer or a failure.
    std::chrono::milliseconds retryWait{2000};
    // The same problem text is logged again only after this long.
    std::chrono::milliseconds problemLogInterval{15000};
    // Waits are taken in steps of this length, so a stop is noticed within one.
    std::chrono::milliseconds sleepStep{100};

    // Datagram and RTSP loops: how long one receive waits for the socket.
    std::chrono::milliseconds receiveWait{500};
    // Without a datagram this long, the datagram loop shows its hint (or the non-TS text).
    std::chrono::milliseconds noDataHint{10000};
    // While no data comes, the socket is reopened this long after each open...
    std::chrono::milliseconds reopenAfter{30000};
    // ...after a pause of this length (also after a receive error).
    std::chrono::milliseconds reopenWait{500};
    // Lost RTP packets are logged at most this often.
    std::chrono::milliseconds lossReportInterval{60000};
    // Without data from the RTSP relay this long, it is torn down and started again.
    std::chrono::milliseconds rtspNoData{15000};
};
