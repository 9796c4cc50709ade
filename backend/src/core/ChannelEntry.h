#pragma once
#include <string>

// Where a channel's audio comes from, read once from the settings' "sourceType" word.
// Other: a word this program does not record from (the channel stays down and says so).
enum class SourceType { SoundCard, Stream, Other };

// "soundcard" and "stream" give their kinds; every other word is Other.
SourceType parseSourceType(const std::string& word);
// The settings' word of a kind ("other" for Other).
const char* sourceTypeWord(SourceType type);

// The per-channel settings keys that every form of a channel carries, each field named
// after its key; the defaults are those of a channel object that lacks the key.
struct ChannelSettings {
    bool enabled = true;
    SourceType sourceType = SourceType::SoundCard;
    std::string sourceTypeText = "soundcard"; // the word as the settings give it, for messages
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

// One configured channel as SettingsStore::channelList returns it.
struct ChannelEntry : ChannelSettings {
    std::string id;
    std::string name;  // the id when the settings give none
    std::string color; // "#3b82f6" when the settings give none
};

// One channel's configuration as SettingsStore::channelConfig returns it: no id and no
// colour; its name is empty when the channel has none, retentionDays is at least 1 and
// channels is 1 or 2.
struct ChannelConfig : ChannelSettings {
    std::string name;
};
