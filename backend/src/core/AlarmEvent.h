#pragma once
#include <cstdint>
#include <string>

// One alarm transition, made by the audio engine and copied into the notifier's queue.
struct AlarmEvent {
    std::string channelId;
    std::string channelName;
    std::string alarmType; // the engine sends "silence"
    bool active = true;    // raised; false when it clears
    double levelDb = -99.0;
    double thresholdDb = 0.0;
    std::int32_t durationSecs = 0;
    std::string details;
    std::int64_t timestamp = 0; // milliseconds since 1970 UTC
};
