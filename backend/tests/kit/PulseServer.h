#pragma once
#include "kit/Process.h"
#include "kit/TempDir.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kit {

// A headless PulseAudio server of the test's own: its socket lies in `folder`, it always has
// a null sink (the audio library cannot list a server without one), and PULSE_SERVER points
// this process at it while the object lives. Runs as root too. Children get clientEnv().
class PulseServer {
public:
    explicit PulseServer(const std::string& folder);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // False (with the reason, for GTEST_SKIP) when pulseaudio is missing or did not start.
    bool ready() const { return up; }
    const std::string& whyNot() const { return reason; }
    std::string address() const { return "unix:" + dir + "/native"; }
    std::map<std::string, std::string> clientEnv() const;

    // A source fed through a FIFO (see PipeFeeder), listed under `description`, which reads
    // its FIFO at its rate whether or not a client records; the module index, or -1. Loading
    // it again after an unload is a replug.
    int loadPipeSource(const std::string& sourceName, const std::string& description, int channels = 2,
                       int rate = 48000);
    // A source that makes a sine tone itself and posts it two seconds at a time (as some
    // servers and devices hand over their audio in bursts), listed as "Sine source at
    // <frequency> Hz"; the module index, or -1.
    int loadSineSource(const std::string& sourceName, int frequency, int rate = 48000);
    // A sink that plays into nothing, listed under `description`; parec records
    // "<sinkName>.monitor". The module index, or -1.
    int loadNullSink(const std::string& sinkName, const std::string& description, int channels, int rate);
    std::string fifoOf(const std::string& sourceName) const { return dir + "/" + sourceName + ".fifo"; }
    bool unloadModule(int module);
    bool setDefaultSource(const std::string& sourceName);
    // The index of the first loaded module of that name; -1 when none is.
    int moduleIndex(const std::string& moduleName) const;
    // Kills the server (SIGKILL): its clients' streams fail at once.
    void crash();
    // Starts the server again after crash(), on the same socket, with only its null sink: a
    // sound server restarted. False (see whyNot) when it did not come up.
    bool restart();
    // Stops the server's process (SIGSTOP) and lets it go on (SIGCONT), as a machine that
    // holds the sound server up does: its clients' streams stay, and nothing reaches them
    // meanwhile.
    void pause();
    void resume();

    // pactl against this server; its output, and the exit code in *status.
    std::string pactl(const std::vector<std::string>& args, int* status = nullptr) const;

    // The capture streams of the server's clients: which source (by name) each one reads.
    struct SourceOutput {
        int index = -1;
        std::string source;
        std::string application;
    };
    std::vector<SourceOutput> sourceOutputs() const;
    // The sources of the streams named `application`.
    std::vector<std::string> sourcesOf(const std::string& application) const;
    // How many clients named `application` are connected.
    int clientsNamed(const std::string& application) const;

private:
    bool launch();
    // load-module with `arguments` and `propertiesKey` giving the device its description.
    int loadModule(std::vector<std::string> arguments, const std::string& propertiesKey,
                   const std::string& description);

    std::string dir;
    bool up = false;
    std::string reason;
    std::unique_ptr<Process> daemon;
    std::unique_ptr<ScopedEnv> serverEnv;
    mutable std::atomic<int> calls{0};
};

// Writes interleaved 32-bit float frames into a pipe source's FIFO at their real time from a
// thread of its own, in 10 ms blocks (or blocks of as many frames as asked: the source posts
// what each write brings); it waits for the FIFO while the source is unloaded and goes on
// when it is back. The signal runs on with the clock while nothing can be written.
// The thread runs in the real-time class (it stands for a sound card's clock, which a busy
// machine does not stop), and it keeps count of the blocks it still wrote late: a late block is
// a source that gave nothing for that long and then caught up, the kit's stall, not the
// program's.
class PipeFeeder {
public:
    // The sample at interleaved position n (frame * channels + channel).
    using Signal = std::function<float(std::int64_t n)>;

    PipeFeeder(std::string fifo, int channels, int rate, Signal signal, int blockFrames = 0);
    ~PipeFeeder();
    PipeFeeder(const PipeFeeder&) = delete;
    PipeFeeder& operator=(const PipeFeeder&) = delete;

    std::int64_t framesWritten() const { return written; }

    // A block that reached the FIFO later than its time: by how much, where in the feed, and
    // how much of that the feeder waited for a full FIFO (the sound server not reading)
    // rather than for the processor.
    struct LateBlock {
        std::int64_t frame = 0; // the block's first frame, counted from the feeder's start
        std::chrono::milliseconds late{0};
        std::chrono::milliseconds waitedForServer{0};
    };
    // Blocks that came later than this count as a stall of the feed.
    static constexpr std::chrono::milliseconds stallAfter{100};
    std::vector<LateBlock> stalls() const;
    // The latest block so far (zero lateness before the first write).
    LateBlock latest() const;
    // For a test's message about audio missing from a recording: who lost it, the feed (its
    // stalls, each with its frame and lateness) or the program (every block on time).
    std::string whoLostFrames() const;

    // Known samples: ((n mod 32768) - 16384) / 16384, kept apart by every sample format the
    // writers store, so a recording can be checked for a gapless run of positions.
    static float counterSample(std::int64_t n);
    static Signal counter() { return counterSample; }
    // The counter position of a recorded sample; -1 when the value is not one of them.
    static int counterPosition(double sample);
    // Counter positions in recorded samples that do not follow on from the one before.
    static int breaksInCounterRun(const std::vector<double>& samples);
    // The first breaks in words, each where it lies in the recording (`channels` at `rate`)
    // and what it is: a run of silence put in, or a jump of the counter (frames lost, known
    // only modulo the counter's period).
    static std::string describeCounterBreaks(const std::vector<double>& samples, int channels, int rate);
    static Signal constant(float value);
    static Signal sine(double hz, float amplitude, int channels, int rate);

private:
    void run();
    void noteLateness(std::int64_t frame, std::chrono::steady_clock::duration late,
                      std::chrono::steady_clock::duration waitedForServer);

    std::string fifo;
    int channels;
    int rate;
    Signal signal;
    int blockFrames;
    std::atomic<bool> stopping{false};
    std::atomic<std::int64_t> written{0};
    mutable std::mutex lateMutex;
    std::vector<LateBlock> late; // stalls
    LateBlock latestBlock;
    bool inStall = false;
    std::string notRealTime;     // why the thread runs in the ordinary class
    std::thread worker;
};

// parecord of one source of the server into a WAV file (float, at the source's format): the
// control a test sets beside the program, which records the same source as a plain client.
class SourceRecording {
public:
    SourceRecording(const PulseServer& server, const std::string& sourceName, const std::string& wavPath,
                    int channels = 2, int rate = 48000);
    ~SourceRecording();
    SourceRecording(const SourceRecording&) = delete;
    SourceRecording& operator=(const SourceRecording&) = delete;

    // False (with the reason) when parecord is missing or did not start.
    bool ready() const { return recorder != nullptr; }
    const std::string& whyNot() const { return reason; }
    // Ends the recording (SIGINT, so that parecord writes its header) and returns the path.
    const std::string& finish();

private:
    std::string path;
    std::string reason;
    std::unique_ptr<Process> recorder;
};

} // namespace kit
