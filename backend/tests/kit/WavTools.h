#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The outside tools that check audio files in the tests (ffprobe, sox), run as commands.
namespace wavtools {

struct CommandResult {
    int exitCode = -1;
    std::string output;   // standard output only
};

// Runs a shell command line and collects its standard output.
CommandResult run(const std::string& command);
// The text in single quotes for the shell.
std::string quote(const std::string& text);
// The tool is on the PATH.
bool haveTool(const std::string& name);

// The first audio stream as ffprobe sees it.
struct Probe {
    bool ok = false;
    std::string error;
    std::string codecName;   // pcm_s16le, pcm_s24le, pcm_f32le ...
    int sampleRate = 0;
    int channels = 0;
    std::int64_t durationTs = 0;   // in samples per channel
    double duration = 0.0;         // seconds
};
Probe ffprobe(const std::string& path);

// The interleaved samples as sox decodes them, as 64-bit floats.
std::vector<double> soxSamples(const std::string& path);

} // namespace wavtools
