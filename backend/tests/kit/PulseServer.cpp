/*
 * Runs a sound server of the test's own as a child process, drives it through the pactl command,
 * and feeds and records its sources so that known audio can be compared with what arrived. A
 * launch counts as done once pactl gets an answer, and devices are then added as modules. A pipe
 * source reads a FIFO that a feeder thread fills at the pace of the steady clock, while the thread
 * notes how late its blocks were. The counter signal makes a lost or inserted sample visible in a
 * recording. Module indexes belong to one run of the server: after a restart the sources must be
 * loaded again.
 */
#include "kit/PulseServer.h"

#include "kit/Priority.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

using namespace std::chrono_literals;

namespace kit {

PulseServer::PulseServer(const std::string& folder)
    : dir(folder)
{
    // The variable is set only once the server answers, so a failed launch leaves the environment
    // alone. restart() need not set it again, because the address depends on the folder alone.
    if (launch())
        serverEnv = std::make_unique<ScopedEnv>("PULSE_SERVER", address());
}

bool PulseServer::restart()
{
    // The old process has to go first, since the new one takes over the same socket path and log
    // file.
    crash();
    return launch();
}

void PulseServer::pause()
{
    if (daemon && daemon->running())
        daemon->signal(SIGSTOP);
}

void PulseServer::resume()
{
    if (daemon)
        daemon->signal(SIGCONT);
}

bool PulseServer::launch()
{
    // Cleared first, so that each early return leaves ready() false and the loop below starts from
    // "not up".
    up = false;
    std::filesystem::create_directories(dir + "/run");
    const std::string program = findProgram("pulseaudio");
    if (program.empty() || findProgram("pactl").empty()) {
        reason = "needs pulseaudio and pactl (packages pulseaudio, pulseaudio-utils) for a headless sound server";
        return false;
    }
    // -n: no default script, so nothing but what the test loads (and no idle suspension);
    // as root it warns and runs, which the tests rely on in CI.
    daemon = std::make_unique<Process>(
        program,
        std::vector<std::string>{"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                 "--log-target=stderr",
                                 "-L", "module-native-protocol-unix socket=" + dir + "/native auth-anonymous=1",
                                 "-L", "module-null-sink sink_name=silence rate=48000 channels=2"},
        std::map<std::string, std::string>{{"PULSE_RUNTIME_PATH", dir + "/run"}, {"HOME", dir}},
        dir + "/pulseaudio.log");
    // Up to 200 rounds with 25 ms of sleep give about five seconds, plus the time the pactl calls
    // take. A daemon that has already exited ends the wait at once.
    for (int i = 0; i < 200 && !up; ++i) {
        if (!daemon->running())
            break;
        // Stays -1 in a round without a socket file. The file alone proves nothing, because a
        // killed server leaves its socket on disk; only exit code 0 from "pactl info" counts.
        int status = -1;
        if (std::filesystem::exists(dir + "/native"))
            pactl({"info"}, &status);
        up = status == 0;
        if (!up)
            std::this_thread::sleep_for(25ms);
    }
    if (!up)
        reason = "pulseaudio did not start: " + readFileOrEmpty(dir + "/pulseaudio.log");
    return up;
}

PulseServer::~PulseServer()
{
    serverEnv.reset();
    if (daemon && daemon->running()) {
        daemon->signal(SIGTERM);
        // A paused server gets here: SIGTERM stays pending while a process is stopped, so the wait
        // times out with -1, whereas SIGKILL ends a stopped process too.
        if (daemon->wait(5s) < 0)
            daemon->signal(SIGKILL);
    }
}

std::map<std::string, std::string> PulseServer::clientEnv() const
{
    return {{"PULSE_SERVER", address()}, {"PULSE_RUNTIME_PATH", dir + "/run"}};
}

std::string PulseServer::pactl(const std::vector<std::string>& args, int* status) const
{
    // Each call has its own output file, and the counter is atomic, so calls from several threads
    // do not overwrite each other's text.
    const std::string out = dir + "/pactl-" + std::to_string(++calls) + ".out";
    std::string text;
    {
        // The inner block ends the Process before its output file is removed. After a time-out the
        // code is -1 and the destructor kills the hanging pactl, so callers see an ordinary
        // failure.
        Process p(findProgram("pactl"), args, {{"PULSE_SERVER", address()}, {"HOME", dir}}, out);
        const int code = p.wait(10s);
        if (status)
            *status = code;
        text = p.output();
    }
    std::filesystem::remove(out);
    return text;
}

int PulseServer::loadModule(std::vector<std::string> arguments, const std::string& propertiesKey,
                            const std::string& description)
{
    // pactl joins its arguments with spaces into one module argument string: the whole
    // property list is quoted for that parser, the description inside it for the list's.
    arguments.insert(arguments.begin(), "load-module");
    // With the key "source_properties" and the description "Desk mic" this gives
    // source_properties='device.description="Desk mic"'.
    arguments.push_back(propertiesKey + "='device.description=\"" + description + "\"'");
    int status = -1;
    const std::string out = pactl(arguments, &status);
    // On success pactl prints the new module's index; atoi stops at the line end, so "12\n"
    // becomes 12.
    return status == 0 ? std::atoi(out.c_str()) : -1;
}

int PulseServer::loadPipeSource(const std::string& sourceName, const std::string& description, int channels,
                                int rate)
{
    // The module makes the FIFO itself and refuses a file that is already there.
    std::filesystem::remove(fifoOf(sourceName));
    const int module =
        loadModule({"module-pipe-source", "source_name=" + sourceName, "file=" + fifoOf(sourceName),
                    "format=float32le", "rate=" + std::to_string(rate), "channels=" + std::to_string(channels)},
                   "source_properties", description);
    // A pipe source reads its FIFO only while something records from it: until then the
    // feeder's audio would queue up and reach the first client as one late burst, which no
    // sound card delivers. A loopback into the null sink keeps it reading at its rate; it goes
    // with the source (it may not move to another).
    if (module >= 0) {
        int status = -1;
        pactl({"load-module", "module-loopback", "source=" + sourceName, "sink=silence", "source_dont_move=true",
               "sink_dont_move=true"},
              &status);
        if (status != 0)
            return -1;
    }
    return module;
}

int PulseServer::loadSineSource(const std::string& sourceName, int frequency, int rate)
{
    int status = -1;
    const std::string out = pactl({"load-module", "module-sine-source", "source_name=" + sourceName,
                                   "rate=" + std::to_string(rate), "frequency=" + std::to_string(frequency)},
                                  &status);
    return status == 0 ? std::atoi(out.c_str()) : -1;
}

int PulseServer::loadNullSink(const std::string& sinkName, const std::string& description, int channels, int rate)
{
    return loadModule({"module-null-sink", "sink_name=" + sinkName, "rate=" + std::to_string(rate),
                       "channels=" + std::to_string(channels)},
                      "sink_properties", description);
}

bool PulseServer::unloadModule(int module)
{
    int status = -1;
    pactl({"unload-module", std::to_string(module)}, &status);
    return status == 0;
}

bool PulseServer::setDefaultSource(const std::string& sourceName)
{
    int status = -1;
    pactl({"set-default-source", sourceName}, &status);
    return status == 0;
}

int PulseServer::moduleIndex(const std::string& moduleName) const
{
    const std::string list = pactl({"list", "short", "modules"});
    std::size_t start = 0;
    while (start < list.size()) {
        // The last line may lack a newline: find() then gives npos, and min() cuts it back to the
        // end of the text.
        const std::size_t end = std::min(list.find('\n', start), list.size());
        const std::string line = list.substr(start, end - start);
        const std::size_t tab = line.find('\t');
        // In "7\tmodule-null-sink\t..." the name starts after the first tab. The tab added to the
        // wanted name makes the match whole, so a longer name with the same beginning does not
        // count; atoi then reads the 7 before the tab.
        if (tab != std::string::npos && line.compare(tab + 1, moduleName.size() + 1, moduleName + "\t") == 0)
            return std::atoi(line.c_str());
        start = end + 1;
    }
    return -1;
}

void PulseServer::crash()
{
    if (daemon && daemon->running()) {
        // SIGKILL also works on a server stopped by pause().
        daemon->signal(SIGKILL);
        daemon->wait(5s);
    }
    up = false;
}

std::vector<PulseServer::SourceOutput> PulseServer::sourceOutputs() const
{
    std::vector<SourceOutput> result;
    // Any parse or type error lands in the catch below, which keeps the entries gathered before
    // it.
    try {
        Poco::JSON::Parser parser;
        // Streams name their source only by index, so the names are fetched first. A source that
        // appears between the two calls is missing here and is shown as "#" and its index.
        std::map<int, std::string> names;
        const auto sources = parser.parse(pactl({"-f", "json", "list", "sources"})).extract<Poco::JSON::Array::Ptr>();
        for (std::size_t i = 0; i < sources->size(); ++i) {
            const auto source = sources->getObject(static_cast<unsigned>(i));
            names[source->getValue<int>("index")] = source->getValue<std::string>("name");
        }
        parser.reset();
        const auto outputs =
            parser.parse(pactl({"-f", "json", "list", "source-outputs"})).extract<Poco::JSON::Array::Ptr>();
        for (std::size_t i = 0; i < outputs->size(); ++i) {
            const auto output = outputs->getObject(static_cast<unsigned>(i));
            if (!output->has("client") || output->isNull("client"))
                continue; // the kit's loopback, no client's stream
            SourceOutput entry;
            entry.index = output->getValue<int>("index");
            const int source = output->getValue<int>("source");
            entry.source = names.count(source) ? names[source] : "#" + std::to_string(source);
            if (const auto props = output->getObject("properties"))
                entry.application = props->optValue<std::string>("application.name", "");
            result.push_back(entry);
        }
    } catch (const std::exception&) {
        // A server that went away has no streams.
    }
    return result;
}

std::vector<std::string> PulseServer::sourcesOf(const std::string& application) const
{
    // One entry for each stream: two streams on the same source give its name twice.
    std::vector<std::string> sources;
    for (const SourceOutput& output : sourceOutputs())
        if (output.application == application)
            sources.push_back(output.source);
    return sources;
}

int PulseServer::clientsNamed(const std::string& application) const
{
    int count = 0;
    try {
        Poco::JSON::Parser parser;
        const auto clients = parser.parse(pactl({"-f", "json", "list", "clients"})).extract<Poco::JSON::Array::Ptr>();
        // The comparison adds 0 or 1; clients without properties are passed over.
        for (std::size_t i = 0; i < clients->size(); ++i)
            if (const auto props = clients->getObject(static_cast<unsigned>(i))->getObject("properties"))
                count += props->optValue<std::string>("application.name", "") == application;
    } catch (const std::exception&) {
        // A server that went away has no clients.
    }
    return count;
}

PipeFeeder::PipeFeeder(std::string fifoPath, int channelCount, int sampleRate, Signal signalFn, int frames)
    : fifo(std::move(fifoPath))
    , channels(channelCount)
    , rate(sampleRate)
    , signal(std::move(signalFn))
    , blockFrames(frames > 0 ? frames : sampleRate / 100)
{
    // Started in the body, when all the members that run() uses have been set up.
    worker = std::thread([this] { run(); });
}

PipeFeeder::~PipeFeeder()
{
    // The flag must be set before the join, or run() would never leave its loop. The thread uses
    // this object's members, so it has to end before they do.
    stopping = true;
    worker.join();
}

float PipeFeeder::counterSample(std::int64_t n)
{
    // Position 0 gives -1, 16384 gives 0 and 32767 gives 16383/16384. All are multiples of
    // 1/16384, which a float holds exactly. n must not be negative.
    return static_cast<float>((n % 32768) - 16384) / 16384.0f;
}

int PipeFeeder::counterPosition(double sample)
{
    // Integer formats scale by 2^(bits-1) - 1 or 2^(bits-1): near a position counts.
    const double position = sample * 16384.0 + 16384.0;
    // For example, -0.5 is position 8192, while 0.3 lands on 21299.2, too far from a whole number,
    // and gives -1. Silence (0.0) is itself the valid position 16384, so this check alone cannot
    // tell it from the counter.
    const double nearest = std::round(position);
    if (nearest < 0 || nearest >= 32768 || std::abs(position - nearest) > 0.01)
        return -1;
    return static_cast<int>(nearest);
}

int PipeFeeder::breaksInCounterRun(const std::vector<double>& samples)
{
    int breaks = 0;
    // The modulo lets 32767 be followed by 0. Every bad pair counts, so 100 samples of inserted
    // silence give about 100 breaks here; fewer than two samples give none.
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (counterPosition(samples[i]) != (counterPosition(samples[i - 1]) + 1) % 32768)
            ++breaks;
    return breaks;
}

std::string PipeFeeder::describeCounterBreaks(const std::vector<double>& samples, int channels, int rate)
{
    constexpr int shown = 5;
    std::string text;
    int breaks = 0;
    // The division by channels comes first and drops the channel: at 48000 Hz stereo, samples
    // 96000 and 96001 both lie at 1 s.
    const auto seconds = [&](std::size_t i) {
        return std::to_string(static_cast<double>(i / static_cast<std::size_t>(channels)) / rate) + " s";
    };
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const int before = counterPosition(samples[i - 1]);
        const int now = counterPosition(samples[i]);
        if (now == (before + 1) % 32768)
            continue;
        // Later breaks are still counted for the closing line but get no text of their own.
        if (++breaks > shown)
            continue;
        text += "\n  at " + seconds(i) + " of the recording: ";
        // The counter passes zero once a period, never twice in a row.
        if (samples[i] == 0.0 && i + 1 < samples.size() && samples[i + 1] == 0.0) {
            // For stereo at 48000 Hz, zeros in samples 1000 to 1959 make end 1960: 960 samples,
            // 480 frames, 0.01 s.
            std::size_t end = i;
            while (end < samples.size() && samples[end] == 0.0)
                ++end;
            text += seconds(end - i) + " of silence put in";
            i = end; // the break back into the counter is part of it
        } else {
            // The number of samples skipped, brought into 0 to 32767 even across the wrap. From
            // 32700 to 131 the difference is -32570, which becomes 198 samples, or 99 stereo
            // frames. A jump of a whole period cannot be seen.
            const int jump = ((now - before - 1) % 32768 + 32768) % 32768;
            text += "the counter jumps " + std::to_string(jump / channels) + " frames (modulo "
                + std::to_string(32768 / channels) + ")";
        }
    }
    if (breaks > shown)
        text += "\n  and " + std::to_string(breaks - shown) + " more";
    return text;
}

PipeFeeder::Signal PipeFeeder::constant(float value)
{
    return [value](std::int64_t) { return value; };
}

PipeFeeder::Signal PipeFeeder::sine(double hz, float amplitude, int channelCount, int sampleRate)
{
    // Captures by value, because the function outlives this call. The whole-number division gives
    // all channels of a frame the same sample.
    return [=](std::int64_t n) {
        const double frame = static_cast<double>(n / channelCount);
        return static_cast<float>(amplitude * std::sin(2 * M_PI * hz * frame / sampleRate));
    };
}

void PipeFeeder::run()
{
    // A write into a FIFO whose source was unloaded fails with EPIPE instead of ending the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::string why;
    if (!feedInRealTime(&why)) {
        // whoLostFrames() may read this text from the test's thread while the feeder runs.
        std::lock_guard<std::mutex> lock(lateMutex);
        notRealTime = why;
    }
    const int frames = blockFrames;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(frames) / rate));
    std::vector<float> block(static_cast<std::size_t>(frames * channels));
    std::int64_t position = 0;
    auto due = std::chrono::steady_clock::now(); // the time of the block about to be written
    int fd = -1;
    // The block is made even when no FIFO is open, so the position moves on with the clock and a
    // replugged source resumes further along the signal, not where it broke off.
    while (!stopping) {
        const std::int64_t firstFrame = position / channels;
        for (float& sample : block)
            sample = signal(position++);
        // With O_NONBLOCK the open fails at once when the FIFO has no reader, where a plain open
        // would block and hold up the destructor's join. A failure leaves fd at -1, and the next
        // block tries again.
        if (fd < 0)
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); // never creates it
        const char* data = reinterpret_cast<const char*>(block.data());
        std::size_t left = block.size() * sizeof(float);
        std::chrono::steady_clock::duration waitedForServer{0};
        // A write may take only part of the block, so data and left move on until all of it is in.
        while (fd >= 0 && left > 0 && !stopping) {
            const ssize_t n = ::write(fd, data, left);
            if (n > 0) {
                data += n;
                left -= static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                // The sleep is measured, not taken as 1 ms, since it can last longer.
                const auto before = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(1ms);
                waitedForServer += std::chrono::steady_clock::now() - before;
            } else {
                ::close(fd); // the source was unloaded
                // The rest of this block is dropped, and the next round tries to open the FIFO
                // again.
                fd = -1;
            }
        }
        if (fd >= 0) {
            written += frames;
            // Must come before due moves on, as the lateness is measured against this block's own
            // time.
            noteLateness(firstFrame, std::chrono::steady_clock::now() - due, waitedForServer);
        }
        // Counted from the previous due time, not from now, so small delays do not add up: after a
        // late block the next ones are already due and are written without sleeping until the feed
        // has caught up.
        due += period;
        const auto now = std::chrono::steady_clock::now();
        if (now - due > 1s)
            due = now; // never burst out a long backlog
        std::this_thread::sleep_until(due);
    }
    if (fd >= 0)
        ::close(fd);
}

void PipeFeeder::noteLateness(std::int64_t frame, std::chrono::steady_clock::duration lateBy,
                              std::chrono::steady_clock::duration waitedForServer)
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // The cast drops fractions, so a block 100.9 ms late counts as 100 and is no stall. Blocks
    // 150, 140 and 120 ms late in a row make one entry of 150 ms; the first block at 100 ms or
    // less closes it.
    const LateBlock block{frame, duration_cast<milliseconds>(lateBy), duration_cast<milliseconds>(waitedForServer)};
    std::lock_guard<std::mutex> lock(lateMutex);
    // latestBlock is the block with the greatest lateness so far, not the most recent one.
    if (block.late > latestBlock.late)
        latestBlock = block;
    if (block.late <= stallAfter) {
        inStall = false;
        return;
    }
    // The blocks that catch up after a stall are late too: one stall, counted at its worst.
    if (!inStall)
        late.push_back(block);
    else if (block.late > late.back().late)
        late.back() = block;
    inStall = true;
}

std::vector<PipeFeeder::LateBlock> PipeFeeder::stalls() const
{
    // Returns a copy made under the lock, so the caller can walk it while the feeder goes on.
    std::lock_guard<std::mutex> lock(lateMutex);
    return late;
}

PipeFeeder::LateBlock PipeFeeder::latest() const
{
    std::lock_guard<std::mutex> lock(lateMutex);
    return latestBlock;
}

std::string PipeFeeder::whoLostFrames() const
{
    // The mutex is not recursive, so the members are read directly here; calling stalls() or
    // latest() under this lock would hang.
    std::lock_guard<std::mutex> lock(lateMutex);
    const auto at = [this](const LateBlock& b) {
        // The seconds are whole ones: frame 100000 at 48000 Hz shows as 2 s.
        return "frame " + std::to_string(b.frame) + " (" + std::to_string(b.frame / rate) + " s into the feed) "
            + std::to_string(b.late.count()) + " ms late, " + std::to_string(b.waitedForServer.count())
            + " ms of it waiting for the sound server to read";
    };
    std::string text;
    if (!notRealTime.empty())
        text = "the feeder ran in the ordinary class (" + notRealTime + "); ";
    if (late.empty())
        return text + "the feeder wrote every block within " + std::to_string(stallAfter.count())
            + " ms of its time (the latest: " + at(latestBlock) + "): the program lost them, not the feed";
    text += "the feed itself stalled " + std::to_string(late.size()) + " time(s), so its source gave nothing for "
        + "that long (the kit's stall, not the program's):";
    for (const LateBlock& b : late)
        text += "\n  " + at(b);
    return text;
}

SourceRecording::SourceRecording(const PulseServer& server, const std::string& sourceName,
                                 const std::string& wavPath, int channels, int rate)
    : path(wavPath)
{
    const std::string program = findProgram("parecord");
    if (program.empty()) {
        reason = "needs parecord (package pulseaudio-utils) for the control recording";
        return;
    }
    std::map<std::string, std::string> env = server.clientEnv();
    env["HOME"] = std::filesystem::path(wavPath).parent_path().string();
    recorder = std::make_unique<Process>(
        program,
        std::vector<std::string>{"-d", sourceName, "--format=float32le", "--rate=" + std::to_string(rate),
                                 "--channels=" + std::to_string(channels), "--file-format=wav", wavPath},
        env, wavPath + ".log");
    // Time for parecord to fail at once, for example on an unknown source. Still running after
    // this means only that it did not exit early.
    std::this_thread::sleep_for(100ms);
    if (!recorder->running()) {
        reason = "parecord did not start: " + recorder->output();
        // An empty recorder is what makes ready() false, so its output is read first.
        recorder.reset();
    }
}

SourceRecording::~SourceRecording()
{
    finish();
}

const std::string& SourceRecording::finish()
{
    // Can be called again, as the destructor does: once the recorder has ended, only the path is
    // returned.
    if (recorder && recorder->running()) {
        recorder->signal(SIGINT);
        recorder->wait(5s);
    }
    return path;
}

} // namespace kit
