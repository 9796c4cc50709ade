#pragma once
#include <string>

// One configured channel as SettingsStore::channelList returns it. Each field bears the
// name of its per-channel settings key; the defaults are those of a channel object that
// lacks the key.
struct ChannelEntry {
    std::string id;
    std::string name;  // channelList: the id when the settings give none
    std::string color; // channelList: "#3b82f6" when the settings give none
    bool enabled = true;
    std::string sourceType = "soundcard";
    std::string deviceName;
    std::string aes67Ip = "239.69.1.1";
    int aes67Port = 5004;
    int aes67PayloadType = 96;
    std::string streamUrl;
    bool logVideo = false;
    int channels = 2;
    int sampleRate = 48000;
    std::string format = "pcm24";
    int bitrate = 256; // kbit/s
    std::string recordingPath;
    int retentionDays = 30;
};

// One channel's configuration as SettingsStore::channelConfig returns it: the fields of
// ChannelEntry without id and colour. Its name is empty when the channel has none,
// retentionDays is at least 1 and channels is 1 or 2.
struct ChannelConfig {
    std::string name;
    bool enabled = true;
    std::string sourceType = "soundcard";
    std::string deviceName;
    std::string aes67Ip = "239.69.1.1";
    int aes67Port = 5004;
    int aes67PayloadType = 96;
    std::string streamUrl;
    bool logVideo = false;
    int channels = 2;
    int sampleRate = 48000;
    std::string format = "pcm24";
    int bitrate = 256;
    std::string recordingPath;
    int retentionDays = 30;
};
