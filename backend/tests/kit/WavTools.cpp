/*
 * Runs command-line audio tools through the shell and turns their answers into values a test can
 * compare. The helpers build a command line, pass file and tool names through quote() and hand it
 * to run(). A command that fails shows in the returned value, as an exit code, an error text or an
 * empty vector.
 */
#include "kit/WavTools.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <cstdio>
#include <cstring>
#include <sys/wait.h>

namespace wavtools {

CommandResult run(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[65536];
    std::size_t n;
    // Appends by count, not as a C string, because soxSamples() needs raw output with its zero
    // bytes kept.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    int status = ::pclose(pipe);
    // A shell that did not exit normally gives -1, the same value as when popen fails.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
        // added and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

bool haveTool(const std::string& name)
{
    return run("command -v " + quote(name) + " >/dev/null 2>&1").exitCode == 0;
}

Probe ffprobe(const std::string& path)
{
    Probe p;
    auto r = run("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels,duration_ts,duration "
                 "-of json " + quote(path) + " 2>/dev/null");
    if (r.exitCode != 0) {
        p.error = "ffprobe failed on " + path;
        return p;
    }
    // A missing key, an unexpected type or a number that does not parse throws and ends up in
    // `error`. `ok` is set last, so it stays false even if some fields were already filled.
    try {
        Poco::JSON::Parser parser;
        auto root = parser.parse(r.output).extract<Poco::JSON::Object::Ptr>();
        auto streams = root->getArray("streams");
        if (!streams || streams->size() == 0) {
            p.error = "ffprobe found no audio stream in " + path;
            return p;
        }
        auto s = streams->getObject(0);
        p.codecName = s->getValue<std::string>("codec_name");
        p.sampleRate = std::stoi(s->getValue<std::string>("sample_rate"));
        p.channels = s->getValue<int>("channels");
        // Both lengths are optional in the answer; 0 stands for one that is absent.
        p.durationTs = s->has("duration_ts") ? s->getValue<std::int64_t>("duration_ts") : 0;
        p.duration = s->has("duration") ? std::stod(s->getValue<std::string>("duration")) : 0.0;
        p.ok = true;
    } catch (const std::exception& e) {
        p.error = std::string("cannot read ffprobe's answer: ") + e.what();
    }
    return p;
}

std::vector<double> soxSamples(const std::string& path)
{
    auto r = run("sox -V1 " + quote(path) + " -t raw -e floating-point -b 64 - 2>/dev/null");
    // Counts whole 8-byte values, so 20 bytes of output give 2 samples.
    std::vector<double> samples(r.exitCode == 0 ? r.output.size() / sizeof(double) : 0);
    if (!samples.empty())
        std::memcpy(samples.data(), r.output.data(), samples.size() * sizeof(double));
    return samples;
}

} // namespace wavtools
