#pragma once
#include <cstdint>
#include <optional>
#include <string>

// A channel's alarm while it is raised, so that a page opened later still sees it.
struct ChannelAlarm {
    std::string alarmType; // "silence"
    std::string details;
    std::int64_t since = 0; // milliseconds since 1970 UTC, when it was raised

    bool operator==(const ChannelAlarm&) const = default;
};

// One channel as AudioEngine::getStatus reports it.
struct ChannelStatus {
    std::string channelId;
    bool recording = false;
    std::int64_t recordingSince = 0; // milliseconds since 1970 UTC; 0 while not recording
    // The device-gone text, the stream reader's current problem, or the last open error of a
    // channel that failed to open.
    std::string error;
    std::string deviceName;
    // What the channel records from, as an operator reads it: the sound card actually
    // opened, or the stream's address with its password masked.
    std::string source;
    int channels = 2;
    int sampleRate = 48000;
    int bitDepth = 32;
    float peak = 0.0f; // linear full scale
    float rms = 0.0f;  // linear full scale
    int hasVideo = -1; // -1 undecided, 0 no video track, 1 video track
    // Since the channel started: seconds of silence written for audio its source never
    // delivered, and seconds of captured audio the full queue to the writer did not take.
    double paddedSeconds = 0;
    double droppedSeconds = 0;
    // Both kinds of missing audio in the segment being written (or the last one).
    double missingInSegmentSeconds = 0;
    // Why segments are not written (an open or a write that fails); empty while they are.
    std::string writeError;
    // The stream's last change of rate or channel count, as logged; the recording keeps the
    // channel's format. Empty when there was none.
    std::string formatChange;
    std::optional<ChannelAlarm> alarm; // the raised alarm; none when clear

    bool operator==(const ChannelStatus&) const = default;
};

// One device as the audio back end reports it.
struct AudioDeviceInfo {
    std::uint32_t id = 0; // the back end's device id
    std::string name;
    int inputChannels = 0;
    int outputChannels = 0;
    int preferredSampleRate = 0;
};
