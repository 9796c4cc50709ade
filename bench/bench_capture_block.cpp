// Cost of the sound-card capture callback per block, and the heap allocations it makes on
// the audio thread (the goal is none, also while live listeners are connected: the second
// argument is how many, each taken from by a thread of its own as a web answer does). A real engine runs one standby channel on a scripted
// one-device back end; the benchmark calls the callback the engine handed to the back end,
// as the audio library's thread would, with pauses that let the writer thread keep up, so
// what is measured is the hand-over and not a full queue's refusal.
#include "AllocationCounter.h"
#include "core/SettingsStore.h"
#include "engine/AudioEngine.h"

#include <benchmark/benchmark.h>

#include <Poco/File.h>
#include <Poco/JSON/Parser.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// One device with two inputs whose capture callback the benchmark calls itself.
struct CallbackHolder {
    std::atomic<bool> ready{false};
    CaptureCallback callback;
};

class BenchBackend : public AudioBackend {
public:
    explicit BenchBackend(std::shared_ptr<CallbackHolder> holder) : holder(std::move(holder)) {}
    AudioResult deviceIds(std::vector<std::uint32_t>& ids) override
    {
        ids = {0};
        return {};
    }
    std::uint32_t defaultInputDevice() override { return 0; }
    std::uint32_t defaultOutputDevice() override { return 0; }
    AudioResult deviceInfo(std::uint32_t, AudioDeviceInfo& info) override
    {
        info.id = 0;
        info.name = "Bench In";
        info.inputChannels = 2;
        info.preferredSampleRate = 48000;
        return {};
    }
    AudioResult openCapture(const CaptureParams&, CaptureCallback callback) override
    {
        holder->callback = std::move(callback);
        open = true;
        return {};
    }
    AudioResult openOutput(const OutputParams&, OutputCallback) override
    {
        return AudioResult::failure(AudioResult::InvalidUse, "the bench machine has no output");
    }
    AudioResult startStream() override
    {
        running = true;
        holder->ready = true;
        return {};
    }
    AudioResult stopStream() override
    {
        running = false;
        return {};
    }
    void closeStream() override { open = false; }
    bool isStreamOpen() const override { return open; }
    bool isStreamRunning() const override { return running; }

private:
    std::shared_ptr<CallbackHolder> holder;
    bool open = false;
    bool running = false;
};

// A private data folder for the settings store, removed at the end.
struct ScratchData {
    ScratchData()
    {
        char pattern[] = "/tmp/vexmora-bench-capture-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("cannot create a temporary folder");
        root = pattern;
        ::setenv("ProgramData", root.c_str(), 1);
    }
    ~ScratchData()
    {
        try {
            Poco::File(root).remove(true);
        } catch (...) {
        }
    }
    std::string root;
};

void BM_CaptureBlock(benchmark::State& state)
{
    const unsigned frames = static_cast<unsigned>(state.range(0));
    const int listenerCount = static_cast<int>(state.range(1));
    ScratchData scratch;
    SettingsStore settings;
    Poco::JSON::Parser parser;
    Poco::JSON::Object::Ptr patch = new Poco::JSON::Object;
    patch->set("channels", parser.parse(R"([{"id":"bench","sourceType":"soundcard","deviceName":"Bench In"}])"));
    settings.update(patch);

    auto holder = std::make_shared<CallbackHolder>();
    AudioEngine::Seams seams;
    seams.audioBackend = [holder] { return std::make_unique<BenchBackend>(holder); };
    AudioEngine engine(nullptr, &settings, nullptr, seams);
    engine.applySettings();
    if (!holder->ready) {
        state.SkipWithError("the channel did not open");
        return;
    }

    std::atomic<bool> done{false};
    std::atomic<int> listening{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < listenerCount; ++i) {
        takers.emplace_back([&engine, &done, &listening] {
            const auto listener = engine.addMonitorListener("bench", 48000);
            ++listening;
            std::vector<MonitorListener::Block> blocks;
            blocks.reserve(MonitorListener::maxBlocks);
            while (!done) {
                listener->take(blocks, std::chrono::milliseconds(50));
                listener->recycle(blocks);
            }
            engine.removeMonitorListener(listener->id());
        });
    }

    while (listening.load() < listenerCount)
        std::this_thread::yield();

    std::vector<float> block(static_cast<std::size_t>(frames) * 2, 0.25f);
    std::uint64_t counted = 0;
    for (auto _ : state) {
        const std::uint64_t before = allocation_counter::onThisThread();
        const auto start = std::chrono::steady_clock::now();
        holder->callback(block.data(), frames);
        const auto end = std::chrono::steady_clock::now();
        counted += allocation_counter::onThisThread() - before;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // The writer thread takes the block meanwhile (about 20 times real time).
        std::this_thread::sleep_for(std::chrono::microseconds(frames * 50 / 48));
    }
    done = true;
    for (auto& t : takers)
        t.join();
    state.counters["allocs_per_block"] =
        benchmark::Counter(static_cast<double>(counted) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_CaptureBlock)->ArgsProduct({{256, 1024}, {0, 4}})->UseManualTime()->Iterations(3000);
