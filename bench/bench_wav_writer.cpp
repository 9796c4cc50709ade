// The WAV writer with its side file at the engine's default format (48 kHz stereo), in
// 10 ms blocks: how many times faster than real time one core writes a segment, and that
// the steady state allocates nothing and the heap does not grow with the segment's length.
// The segment goes to $VEXMORA_BENCH_DIR (default: the temporary folder), so the figure
// includes the file system; /dev/shm shows the bound of memory bandwidth.
#include "AllocationCounter.h"
#include "writers/WaveformGen.h"
#include "writers/WavWriter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t rate = 48000;
constexpr std::uint16_t channels = 2;
constexpr std::size_t blockFrames = 480;
constexpr int blocksPerSecond = rate / blockFrames;

// One second of a tone with a little noise, so conversion and waveform see real values.
const std::vector<float>& oneSecond()
{
    static const std::vector<float> signal = [] {
        std::vector<float> s(rate * channels);
        std::uint32_t seed = 1;
        for (std::size_t i = 0; i < s.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            s[i] = 0.6f * std::sin(static_cast<float>(i / channels) * 0.0575f) + (seed >> 9) * 1e-8f - 0.04f;
        }
        return s;
    }();
    return signal;
}

std::string benchPath()
{
    const char* dir = std::getenv("VEXMORA_BENCH_DIR");
    return (dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path()) /
           ("bench-wav-" + std::to_string(::getpid()) + ".wav");
}

void removeSegment(const std::string& path)
{
    ::unlink(path.c_str());
    ::unlink((path + ".dat").c_str());
}

void BM_WavWriter(benchmark::State& state)
{
    const auto bits = static_cast<std::uint16_t>(state.range(0));
    const int seconds = static_cast<int>(state.range(1));
    const std::string path = benchPath();
    const auto& signal = oneSecond();
    std::uint64_t steadyAllocations = 0, steadyBlocks = 0;
    double heapGrowth = 0;

    for (auto _ : state) {
        state.PauseTiming();
        removeSegment(path);
        state.ResumeTiming();
        WavWriter writer;
        if (!writer.open(path, channels, rate, bits, 0)) {
            state.SkipWithError(writer.lastError().c_str());
            return;
        }
        auto writeBlock = [&](int b) {
            const float* at = signal.data() + (b % blocksPerSecond) * blockFrames * channels;
            benchmark::DoNotOptimize(writer.write(at, blockFrames * channels));
        };
        // The first second lets the buffers reach their size; then nothing may grow.
        for (int b = 0; b < blocksPerSecond; ++b)
            writeBlock(b);
        const std::uint64_t allocationsBefore = allocation_counter::total();
        const std::size_t heapBefore = mallinfo2().uordblks;
        for (int b = blocksPerSecond; b < seconds * blocksPerSecond; ++b)
            writeBlock(b);
        steadyAllocations += allocation_counter::total() - allocationsBefore;
        heapGrowth = std::max(heapGrowth, static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heapBefore));
        steadyBlocks += static_cast<std::uint64_t>(seconds - 1) * blocksPerSecond;
        writer.close();
    }
    removeSegment(path);

    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(seconds) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["allocs_per_block"] = static_cast<double>(steadyAllocations) / static_cast<double>(steadyBlocks);
    state.counters["heap_growth_B"] = heapGrowth;
    state.counters["max_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.SetBytesProcessed(state.iterations() * seconds * static_cast<std::int64_t>(rate) * channels * bits / 8);
}

// The waveform alone, per second of 48 kHz stereo audio.
void BM_WaveformGenFeed(benchmark::State& state)
{
    const auto& signal = oneSecond();
    WaveformGen gen(rate, channels);
    std::vector<std::uint8_t> points;
    points.reserve(2 * rate / 256 + 2);
    for (auto _ : state) {
        points.clear();
        for (int b = 0; b < blocksPerSecond; ++b)
            gen.feed(signal.data() + b * blockFrames * channels, blockFrames, &points);
        benchmark::DoNotOptimize(points.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_WavWriter)
    ->ArgNames({ "bits", "seconds" })
    ->ArgsProduct({ { 32, 24, 16 }, { 60 } })
    ->Args({ 32, 600 })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_WaveformGenFeed)->Unit(benchmark::kMicrosecond);
