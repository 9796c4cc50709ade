#pragma once
#include <chrono>

// Time constants of a stream receiver's watchdog (libVLC's) or stall watch (libav's). The
// defaults are the production values; tests shorten them.
struct StreamReceiverTimings {
    // The watchdog looks at the player this often.
    std::chrono::milliseconds watchdogInterval{2000};
    // Between tearing a broken player down and opening it again.
    std::chrono::milliseconds reconnectPause{500};
    // Without decoded audio while bytes come from the FIFO: after the first block of an open
    // of the decoder, and before it.
    std::chrono::milliseconds fifoStallAfterAudio{10000};
    std::chrono::milliseconds fifoStallBeforeAudio{15000};
    // The same for a stream that libVLC opens from its address.
    std::chrono::milliseconds urlStallAfterAudio{12000};
    std::chrono::milliseconds urlStallBeforeAudio{20000};
    // A stream channel whose decoder takes bytes from the FIFO but gives no audio for this
    // long says so, and its address is probed again (engine/StreamChannelSource.h).
    std::chrono::milliseconds noDecodedAudioAfter{10000};
    // At most one such new probe per this interval while the decoder still gives nothing.
    std::chrono::milliseconds reprobeInterval{30000};
};
