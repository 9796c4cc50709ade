// Metering cost of one channel, 48 kHz stereo, beside libebur128 computing the same figures
// (momentary and integrated loudness, no true peak). Both take 1024-frame blocks and read
// their figures every 80 ms of audio, as a channel's writer thread publishes them. The
// "realtime" counter is seconds of audio metered per second of CPU on one core.
#include "engine/LevelEvent.h"
#include "engine/LevelMeter.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cmath>
#include <vector>

namespace {

constexpr int rate = 48000;
constexpr int channels = 2;
constexpr std::size_t blockFrames = 1024;
constexpr std::size_t publishFrames = rate * 80 / 1000;

// Ten seconds of programme-like material: two tones and noise, different per channel.
const std::vector<float>& programme()
{
    static const std::vector<float> signal = [] {
        std::vector<float> s(static_cast<std::size_t>(rate) * 10 * channels);
        std::uint32_t state = 1;
        for (std::size_t f = 0; f < s.size() / channels; ++f) {
            state = state * 1664525u + 1013904223u;
            const double noise = static_cast<double>(state) / 4294967296.0 - 0.5;
            const double t = static_cast<double>(f) / rate;
            s[2 * f] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * noise);
            s[2 * f + 1] = static_cast<float>(0.2 * std::sin(2 * M_PI * 3300 * t) + 0.1 * noise);
        }
        return s;
    }();
    return signal;
}

template <typename Meter, typename Publish>
void run(benchmark::State& state, Meter meter, Publish publish)
{
    const std::vector<float>& signal = programme();
    const std::size_t frames = signal.size() / channels;
    std::size_t pos = 0;
    std::size_t sincePublish = 0;
    std::size_t metered = 0;
    for (auto _ : state) {
        meter(signal.data() + pos * channels, blockFrames);
        pos = (pos + blockFrames) % (frames - blockFrames);
        metered += blockFrames;
        sincePublish += blockFrames;
        if (sincePublish >= publishFrames) {
            sincePublish = 0;
            publish();
        }
    }
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(metered) / rate, benchmark::Counter::kIsRate);
}

void BM_ChannelMeter(benchmark::State& state)
{
    LevelMeter levels;
    levels.setRate(rate);
    LevelSamples samples;
    std::string text;
    const float* last = nullptr;
    run(
        state,
        [&](const float* block, std::size_t frames) {
            levels.meter(block, frames * channels, channels);
            last = block;
        },
        [&] {
            // What a publication with a listener costs: the figures, the integrated
            // loudness and the level text.
            samples.take(last, blockFrames * channels, channels);
            buildLevelText(text, "ch1", 0, levels.window(channels), levels.loudness().integrated(), channels, samples);
            benchmark::DoNotOptimize(text.data());
            levels.clearWindow();
        });
}
BENCHMARK(BM_ChannelMeter);

void BM_Libebur128(benchmark::State& state)
{
    ebur128_state* st = ebur128_init(channels, rate, EBUR128_MODE_M | EBUR128_MODE_I);
    double momentary = 0.0, integrated = 0.0;
    run(
        state, [&](const float* block, std::size_t frames) { ebur128_add_frames_float(st, block, frames); },
        [&] {
            ebur128_loudness_momentary(st, &momentary);
            ebur128_loudness_global(st, &integrated);
            benchmark::DoNotOptimize(momentary + integrated);
        });
    ebur128_destroy(&st);
}
BENCHMARK(BM_Libebur128);

} // namespace
