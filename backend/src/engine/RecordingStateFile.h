#pragma once
#include <string>
#include <vector>

// One entry of recording_state.json: a channel that was recording.
struct RecordingStateEntry {
    std::string channelId;
    std::string deviceName;
    int channels = 2;
    int sampleRate = 48000;
    int bitDepth = 32;
};

// What could be read from the text of recording_state.json.
struct RecordingStateRead {
    // The entries that could be read, in file order. A member that is missing takes its
    // default; one of the wrong type takes it too, and makes the file count as damaged.
    std::vector<RecordingStateEntry> entries;
    // Why the file is damaged, in words (the first fault found); empty for a sound file.
    // Empty text, text that is not JSON (a file cut short keeps the whole entries before
    // the cut), a root or a "recording" member of the wrong type, an entry that is not an
    // object or has no channel id: the file counts as damaged.
    std::string damage;
};

// Pure: reads the text the engine wrote, or what is left of it.
RecordingStateRead parseRecordingState(const std::string& text);
