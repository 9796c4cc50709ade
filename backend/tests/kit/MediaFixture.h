#pragma once
#include "kit/HttpTestServer.h"

#include <memory>
#include <string>
#include <vector>

namespace kit {

// A short stream made by ffmpeg at test time and kept in memory, with the content type a
// server would give it. Serve it with HttpTestServer at bytesPerSecond() for the real rate.
struct MediaFixture {
    std::shared_ptr<const std::string> bytes;
    double seconds = 0; // as a decoder plays it (a little longer than asked for)
    std::string contentType;

    double bytesPerSecond() const { return static_cast<double>(bytes->size()) / seconds; }
};

// The fixture as a radio sends it: repeated for ever at its real rate, with its content type.
HttpTestReply endlessBroadcast(const MediaFixture& fixture);

// A sine tone as MP3 ("mp3", audio/mpeg; an ID3 tag first and no length header, as a radio
// sends it), as AAC in ADTS frames ("aac", audio/aac) or as Ogg Vorbis ("vorbis", audio/ogg).
// Made once per process for each set of arguments; throws std::runtime_error with ffmpeg's
// complaint when it fails.
const MediaFixture& toneFixture(const std::string& codec, double seconds, int sampleRate, int channels,
                                int frequency = 1000);

// One stretch of a tone whose format changes on one connection.
struct TonePart {
    int sampleRate = 48000;
    int channels = 2;
    double seconds = 3.0;
};

// The parts of a tone one after another as one stream, with nothing between them, as a
// listener meets them on one connection when an Icecast server moves it to a fallback mount
// or a playout switches its encoder: MP3 ("mp3", no tag at all), AAC in ADTS frames ("aac")
// or MP2 in an MPEG transport stream ("ts"). `seconds` is the sum of the parts as a decoder plays them. Made once per
// process for each set of arguments; throws std::runtime_error with ffmpeg's complaint.
const MediaFixture& formatChangingTone(const std::string& codec, const std::vector<TonePart>& parts, int frequency);

// An MPEG transport stream with a small MPEG-2 video track and two MP2 audio tracks at
// 48 kHz stereo: first English at 440 Hz, then German at 1000 Hz.
const MediaFixture& twoTrackTsFixture(double seconds);

// Runs ffmpeg with the arguments (a shell command line's tail, quoted where needed); throws
// std::runtime_error with its complaint when it fails.
void runFfmpeg(const std::string& arguments);

} // namespace kit
