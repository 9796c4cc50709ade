/*
 * Generates test audio and video with ffmpeg and keeps each result in memory for the rest of the
 * process. The public fixture functions build an argument string, take the lock and let made()
 * look it up or encode it. Joined tones are put together from such pieces and cached in the same
 * map. A reference handed out stays valid, because entries are never erased and a std::map does
 * not move them.
 */
#include "kit/MediaFixture.h"

#include "kit/TempDir.h"
#include "kit/WavTools.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace kit {

namespace {

// Held during encoding too, so two threads asking for the same fixture encode it once.
std::mutex fixturesMutex;
std::map<std::string, MediaFixture> fixtures; // by ffmpeg arguments

std::string number(double value)
{
    // Stream formatting gives 2.5 as "2.5" and keeps six significant digits; the text becomes part
    // of the cache key.
    std::ostringstream out;
    out << value;
    return out.str();
}

// The length of an elementary audio stream as a decoder plays it: whole frames of
// samplesPerFrame each (an encoder pads the tone's last frame and adds its own delay).
double playedSeconds(const std::string& file, int samplesPerFrame, int sampleRate)
{
    const auto result = wavtools::run("ffprobe -v error -count_packets -select_streams a:0 -show_entries "
                                      "stream=nb_read_packets -of csv=p=0 " + wavtools::quote(file));
    // Output without a leading number parses as 0 and is refused below along with a failed exit.
    const long packets = std::strtol(result.output.c_str(), nullptr, 10);
    if (result.exitCode != 0 || packets <= 0)
        throw std::runtime_error("ffprobe cannot count the frames of " + file);
    // For example, 100 packets of 1152 samples at 48000 Hz play for 2.4 seconds.
    return static_cast<double>(packets) * samplesPerFrame / sampleRate;
}

// Made with the fixtures lock held; seconds of 0 are measured from a decoder's frames.
const MediaFixture& made(const std::string& arguments, double seconds, const std::string& contentType,
                         const std::string& extension, int samplesPerFrame = 0, int sampleRate = 0)
{
    if (const auto it = fixtures.find(arguments); it != fixtures.end())
        return it->second;
    static TempDir folder;
    // The map only grows, so its size gives each new file an unused number. When ffmpeg fails
    // nothing is added, and the next attempt overwrites that file (-y).
    const std::string file = folder.file("fixture" + std::to_string(fixtures.size()) + "." + extension);
    runFfmpeg(arguments + " " + wavtools::quote(file));
    MediaFixture fixture;
    fixture.bytes = std::make_shared<const std::string>(readFile(file));
    fixture.seconds = samplesPerFrame > 0 ? playedSeconds(file, samplesPerFrame, sampleRate) : seconds;
    fixture.contentType = contentType;
    return fixtures.emplace(arguments, std::move(fixture)).first->second;
}

std::string sine(int frequency, int sampleRate, double seconds)
{
    return "-f lavfi -i sine=frequency=" + std::to_string(frequency) + ":sample_rate=" + std::to_string(sampleRate)
        + ":duration=" + number(seconds);
}

} // namespace

void runFfmpeg(const std::string& arguments)
{
    // Error output is merged into the captured output so that the exception can show it. The
    // arguments pass through as they are, so callers quote file names themselves.
    const auto result = wavtools::run("ffmpeg -hide_banner -loglevel error -nostdin -y " + arguments + " 2>&1");
    if (result.exitCode != 0)
        throw std::runtime_error("ffmpeg " + arguments + " failed (exit " + std::to_string(result.exitCode)
                                 + "): " + result.output);
}

const MediaFixture& toneFixture(const std::string& codec, double seconds, int sampleRate, int channels, int frequency)
{
    struct Codec {
        const char* name;
        const char* arguments;
        const char* contentType;
        const char* extension;
        int samplesPerFrame; // 0: the length asked for is taken as played
    };
    // -write_xing 0 keeps the encoder's extra information frame out of the MP3.
    static const Codec codecs[] = {
        {"mp3", " -c:a libmp3lame -b:a 128k -write_xing 0 -f mp3", "audio/mpeg", "mp3", 1152},
        {"aac", " -c:a aac -b:a 128k -f adts", "audio/aac", "aac", 1024},
        {"vorbis", " -c:a libvorbis -q:a 3 -f ogg", "audio/ogg", "ogg", 0},
    };
    const Codec* chosen = nullptr;
    for (const Codec& c : codecs)
        if (codec == c.name)
            chosen = &c;
    if (!chosen)
        throw std::runtime_error("no tone fixture for codec " + codec);
    const std::string arguments = sine(frequency, sampleRate, seconds) + " -ac " + std::to_string(channels)
        + chosen->arguments;
    std::lock_guard<std::mutex> lock(fixturesMutex);
    return made(arguments, seconds, chosen->contentType, chosen->extension, chosen->samplesPerFrame, sampleRate);
}

const MediaFixture& formatChangingTone(const std::string& codec, const std::vector<TonePart>& parts, int frequency)
{
    struct Codec {
        const char* name;
        const char* arguments;
        const char* contentType;
        const char* extension;
    };
    // The MP3 options also leave out ID3 tags, which would otherwise land between the joined
    // pieces.
    static const Codec codecs[] = {
        {"mp3", " -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 -write_id3v1 0 -f mp3", "audio/mpeg", "mp3"},
        {"aac", " -c:a aac -b:a 96k -f adts", "audio/aac", "aac"},
        {"ts", " -c:a mp2 -b:a 128k -f mpegts", "video/mp2t", "ts"},
    };
    const Codec* chosen = nullptr;
    for (const Codec& c : codecs)
        if (codec == c.name)
            chosen = &c;
    if (!chosen)
        throw std::runtime_error("no format-changing tone for codec " + codec);
    // Held across all the pieces, which is why they come from made() and not from toneFixture(),
    // which would lock the same mutex again.
    std::lock_guard<std::mutex> lock(fixturesMutex);
    // The "changing" prefix keeps joined entries apart from single pieces, whose keys start with
    // "-f lavfi".
    std::string key = "changing " + codec + " " + std::to_string(frequency);
    std::vector<const MediaFixture*> pieces;
    for (const TonePart& part : parts) {
        const std::string arguments = sine(frequency, part.sampleRate, part.seconds) + " -ac "
            + std::to_string(part.channels) + chosen->arguments;
        key += " | " + arguments;
        // MPEG-2 layer III (the rates below 32 kHz) has frames of half the samples.
        const int frameSamples =
            codec == "mp3" ? (part.sampleRate < 32000 ? 576 : 1152) : codec == "aac" ? 1024 : 0;
        // A frame lasts about 26.1 ms both at 44100 Hz (1152 samples) and at 22050 Hz (576). For
        // "ts" the frame size is 0, so the requested length counts. The stored pointers survive
        // later insertions into the map.
        pieces.push_back(&made(arguments, part.seconds, chosen->contentType, chosen->extension, frameSamples,
                               part.sampleRate));
    }
    if (const auto it = fixtures.find(key); it != fixtures.end())
        return it->second;
    std::string bytes;
    MediaFixture joined;
    for (const MediaFixture* part : pieces) {
        bytes += *part->bytes;
        joined.seconds += part->seconds;
    }
    joined.bytes = std::make_shared<const std::string>(std::move(bytes));
    // parts must hold at least one entry, as front() needs an element.
    joined.contentType = pieces.front()->contentType;
    return fixtures.emplace(key, std::move(joined)).first->second;
}

const MediaFixture& twoTrackTsFixture(double seconds)
{
    // Inputs 0 and 1 are the 440 Hz and 1000 Hz tones, input 2 the picture. The explicit maps keep
    // both tones, 440 Hz as the first audio track (eng) and 1000 Hz as the second (ger), so a test
    // can tell them apart by pitch.
    const std::string arguments = sine(440, 48000, seconds) + " " + sine(1000, 48000, seconds)
        + " -f lavfi -i testsrc=size=160x90:rate=25:duration=" + number(seconds)
        + " -map 2:v -map 0:a -map 1:a -c:v mpeg2video -b:v 200k -ac 2 -c:a mp2 -b:a 128k"
          " -metadata:s:a:0 language=eng -metadata:s:a:1 language=ger -f mpegts";
    std::lock_guard<std::mutex> lock(fixturesMutex);
    return made(arguments, seconds, "video/mp2t", "ts");
}

HttpTestReply endlessBroadcast(const MediaFixture& fixture)
{
    HttpTestReply reply = HttpTestReply::endless(fixture.bytes, fixture.bytesPerSecond());
    // A reply's type starts as video/mp2t, which would be wrong for an MP3, AAC or Ogg fixture.
    reply.contentType = fixture.contentType;
    return reply;
}

} // namespace kit
