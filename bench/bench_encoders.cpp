// The MP3, MP2 and Ogg Vorbis segment writers with their side files at the engine's
// default format (48 kHz stereo, 256 kbit/s), in 10 ms blocks: how many times faster than
// real time one core encodes a segment, and that the steady state allocates nothing and
// the heap does not grow with the segment's length. Beside each, its library alone with
// the writer's settings on the same blocks (output dropped): the difference is what the
// writer costs around the encoder. The input is
// $VEXMORA_BENCH_INPUT (raw 32-bit float stereo at 48 kHz, as bench_encoders_ffmpeg.sh
// makes it for ffmpeg too) or a built-in tone with noise; the segment goes to
// $VEXMORA_BENCH_DIR (default: the temporary folder).
#include "writers/LameApi.h"
#include "writers/Mp2Writer.h"
#include "writers/Mp3Writer.h"
#include "writers/OggWriter.h"
#include "writers/TwoLameApi.h"

#include <vorbis/vorbisenc.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Constant-initialised, so the hooks below may count before any constructor has run. In sanitizer
// builds the hooks are left out and the count stays 0.
std::atomic<std::uint64_t> allocations { 0 };

} // namespace

// Every allocation of the process, the encoder libraries' own (C) ones included, is
// counted: the C allocator's entry points are taken over and passed on to glibc's.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
// glibc's own names for its allocator. The replacements must call these, since calling malloc from
// within malloc would recurse without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);

// Operator new reaches the heap through malloc, so C++ allocations are counted here too. Relaxed
// order is enough for a plain count. free needs no replacement because the memory still comes from
// glibc's heap.
void* malloc(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size)
{
    // Counts one per call, even when the block is resized in place.
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
}
#endif

namespace {

constexpr std::uint32_t rate = 48000;
constexpr std::uint16_t channels = 2;
constexpr std::uint32_t kbps = 256;
constexpr std::size_t blockFrames = 480;

// The input, looped when the segment is longer than it.
const std::vector<float>& input()
{
    // Built once, on the first call. Both benchmarks call input() before their timing loop, so
    // loading or generating the signal is not measured.
    static const std::vector<float> signal = [] {
        std::vector<float> s;
        if (const char* path = std::getenv("VEXMORA_BENCH_INPUT")) {
            std::ifstream in(path, std::ios::binary);
            in.seekg(0, std::ios::end);
            s.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
            in.seekg(0);
            in.read(reinterpret_cast<char*>(s.data()), static_cast<std::streamsize>(s.size() * sizeof(float)));
        }
        // Less than one second of stereo (96000 samples), which includes no file being named, is
        // replaced by ten seconds of generated signal, 960000 samples.
        if (s.size() < rate * channels) {
            s.assign(10 * rate * channels, 0.0f);
            std::uint32_t seed = 1;
            for (std::size_t i = 0; i < s.size(); ++i) {
                // Unsigned arithmetic wraps by definition, and the fixed seed makes the noise the
                // same in every run.
                seed = seed * 1664525u + 1013904223u;
                // Both samples of a frame get the same time: i = 2 and i = 3 both give frame 1.
                const float t = static_cast<float>(i / channels) / rate;
                // 220 Hz on the left and 330 Hz on the right at 0.4, plus noise within 0.05 either
                // way, so the sum stays below full scale.
                s[i] = 0.4f * std::sin(6.2831853f * (220.0f + 110.0f * (i % channels)) * t) +
                       0.1f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
            }
        }
        // Cuts the signal to whole blocks of 960 samples, for example 100000 to 99840. The callers
        // loop by block number and would otherwise lose step with the end of the signal.
        s.resize(s.size() / (blockFrames * channels) * blockFrames * channels);
        return s;
    }();
    return signal;
}

// Bytes in use on the heap, large blocks the allocator maps on their own included.
double heapInUse()
{
    const auto info = mallinfo2();
    // As a double, the difference of two readings can go below zero instead of wrapping.
    return static_cast<double>(info.uordblks + info.hblkhd);
}

std::unique_ptr<EncodingWriter> makeWriter(int codec)
{
    if (codec == 0)
        return std::make_unique<Mp3Writer>();
    if (codec == 1)
        return std::make_unique<Mp2Writer>();
    return std::make_unique<OggWriter>();
}

// The process id keeps runs side by side from writing to the same segment. codec indexes the
// table, so it must be 0, 1 or 2.
std::string benchPath(int codec)
{
    const char* dir = std::getenv("VEXMORA_BENCH_DIR");
    const char* ext[] = { "mp3", "mp2", "ogg" };
    return (dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path()) /
           ("bench-encoder-" + std::to_string(::getpid()) + "." + ext[codec]);
}

// Results of unlink are ignored, so this may be called before a segment exists.
void removeSegment(const std::string& path)
{
    ::unlink(path.c_str());
    ::unlink((path + ".dat").c_str());
}

// Each iteration writes one whole segment with a new writer: open, one second of warm-up, the
// counted steady part, close. Heap figures keep the largest value of all iterations, while
// allocations and blocks are summed.
void BM_EncodingWriter(benchmark::State& state)
{
    const int codec = static_cast<int>(state.range(0));
    const int seconds = static_cast<int>(state.range(1));
    const std::string path = benchPath(codec);
    const auto& signal = input();
    const std::size_t blocksInInput = signal.size() / (blockFrames * channels);
    const int blocksPerSecond = rate / blockFrames;
    std::uint64_t steadyAllocations = 0, steadyBlocks = 0;
    double heapGrowth = 0, writerHeap = 0;

    for (auto _ : state) {
        // Deleting the previous segment and reading the heap are kept out of the measured time.
        state.PauseTiming();
        removeSegment(path);
        const double heapAtStart = heapInUse();
        state.ResumeTiming();
        auto writer = makeWriter(codec);
        if (!writer->open(path, channels, rate, 0, kbps)) {
            state.SkipWithError(writer->lastError().c_str());
            return;
        }
        auto writeBlock = [&](int b) {
            // Wraps to the start of the input: the generated signal has 1000 blocks, so block 1000
            // reads block 0 again.
            const float* at = signal.data() + (static_cast<std::size_t>(b) % blocksInInput) * blockFrames * channels;
            benchmark::DoNotOptimize(writer->write(at, blockFrames * channels));
        };
        // The first second lets the buffers reach their size; then nothing may grow.
        for (int b = 0; b < blocksPerSecond; ++b)
            writeBlock(b);
        // The counter covers the whole process, so allocations on other threads would show up as
        // well.
        const std::uint64_t allocationsBefore = allocations.load();
        const double heapBefore = heapInUse();
        writerHeap = std::max(writerHeap, heapBefore - heapAtStart);
        // With 60 seconds this runs blocks 100 to 5999, which is 5900 blocks. A length of one
        // second would leave none and make the division for allocs_per_block 0 by 0.
        for (int b = blocksPerSecond; b < seconds * blocksPerSecond; ++b)
            writeBlock(b);
        // Read before close(), so what finishing the file allocates is not counted, though its
        // time is.
        steadyAllocations += allocations.load() - allocationsBefore;
        heapGrowth = std::max(heapGrowth, heapInUse() - heapBefore);
        steadyBlocks += static_cast<std::uint64_t>(seconds - 1) * blocksPerSecond;
        writer->close();
    }
    removeSegment(path);

    // The peak is for the whole process and never falls, so it includes the input and benchmarks
    // run earlier. Linux gives it in KiB.
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // A rate counter is divided by the elapsed time: three iterations of 60 seconds done in 1.5
    // seconds give 120.
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(seconds) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["allocs_per_block"] = static_cast<double>(steadyAllocations) / static_cast<double>(steadyBlocks);
    state.counters["heap_growth_B"] = heapGrowth;
    state.counters["writer_heap_KiB"] = writerHeap / 1024.0;
    state.counters["max_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const char* names[] = { "mp3", "mp2", "ogg" };
    state.SetLabel(names[codec]);
}

// One block through the library alone, with the writer's settings.
class LibraryAlone {
public:
    explicit LibraryAlone(int codec)
        : codec_(codec)
        , out_(64 * 1024)
        , left_(blockFrames)
        , right_(blockFrames)
    {
        if (codec == 0) {
            lame_ = lame().lame_init();
            lame().lame_set_in_samplerate(lame_, rate);
            lame().lame_set_out_samplerate(lame_, rate);
            lame().lame_set_num_channels(lame_, channels);
            lame().lame_set_brate(lame_, kbps);
            lame().lame_set_mode(lame_, JOINT_STEREO);
            lame().lame_set_quality(lame_, 2);
            lame().lame_set_bWriteVbrTag(lame_, 0);
            // Must come after the setters, as it fixes the configuration they describe.
            lame().lame_init_params(lame_);
        } else if (codec == 1) {
            twolame_ = twolame().twolame_init();
            twolame().twolame_set_num_channels(twolame_, channels);
            twolame().twolame_set_in_samplerate(twolame_, rate);
            twolame().twolame_set_out_samplerate(twolame_, rate);
            twolame().twolame_set_bitrate(twolame_, kbps);
            twolame().twolame_set_mode(twolame_, TWOLAME_STEREO);
            twolame().twolame_init_params(twolame_);
        } else {
            vorbis_info_init(&info_);
            // Vorbis takes bits per second, hence the factor 1000. The -1 on either side leaves
            // the maximum and minimum rate unset.
            vorbis_encode_init(&info_, channels, rate, -1, kbps * 1000, -1);
            // The order matters: the analysis state is built on info_ and the block on the
            // analysis state. The destructor clears them in reverse.
            vorbis_analysis_init(&dsp_, &info_);
            vorbis_block_init(&dsp_, &block_);
        }
    }
    ~LibraryAlone()
    {
        if (codec_ == 0) {
            lame().lame_close(lame_);
        } else if (codec_ == 1) {
            twolame().twolame_close(&twolame_);
        } else {
            vorbis_block_clear(&block_);
            vorbis_dsp_clear(&dsp_);
            vorbis_info_clear(&info_);
        }
    }

    // Expects blockFrames interleaved stereo frames. LAME takes them as they are, while the other
    // two need one array per channel.
    void encode(const float* frames)
    {
        const int size = static_cast<int>(out_.size());
        if (codec_ == 0) {
            benchmark::DoNotOptimize(lame().lame_encode_buffer_interleaved_ieee_float(lame_, frames, blockFrames, out_.data(), size));
            return;
        }
        float* l = codec_ == 1 ? left_.data() : nullptr;
        float* r = codec_ == 1 ? right_.data() : nullptr;
        if (codec_ == 2) {
            // Vorbis lends its own input buffer, so the samples are split straight into it. The
            // pointers are fetched anew for each block.
            float** buffer = vorbis_analysis_buffer(&dsp_, blockFrames);
            l = buffer[0];
            r = buffer[1];
        }
        for (std::size_t i = 0; i < blockFrames; ++i) {
            l[i] = frames[2 * i];
            r[i] = frames[2 * i + 1];
        }
        if (codec_ == 1) {
            benchmark::DoNotOptimize(twolame().twolame_encode_buffer_float32(twolame_, l, r, blockFrames, out_.data(), size));
            return;
        }
        vorbis_analysis_wrote(&dsp_, blockFrames);
        // One block of input may complete no Vorbis block or several, so both loops run until
        // nothing is ready.
        while (vorbis_analysis_blockout(&dsp_, &block_) == 1) {
            // No packet is taken here because the bitrate manager hands them out through the flush
            // call below.
            vorbis_analysis(&block_, nullptr);
            vorbis_bitrate_addblock(&block_);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&dsp_, &packet) == 1)
                benchmark::DoNotOptimize(packet.bytes);
        }
    }

private:
    static const LameApi& lame() { return LameApi::instance(); }
    static const TwoLameApi& twolame() { return TwoLameApi::instance(); }

    int codec_;
    std::vector<unsigned char> out_;
    std::vector<float> left_, right_;
    lame_global_flags* lame_ = nullptr;
    twolame_options* twolame_ = nullptr;
    // libvorbis keeps pointers from dsp_ to info_ and from block_ to dsp_, so an object must stay
    // where it was built.
    vorbis_info info_ {};
    vorbis_dsp_state dsp_ {};
    vorbis_block block_ {};
};

// Setting up and closing the library are inside the measured time, as opening and closing are for
// the writer. The encoder's tail is not flushed.
void BM_LibraryAlone(benchmark::State& state)
{
    const int codec = static_cast<int>(state.range(0));
    const int seconds = static_cast<int>(state.range(1));
    const auto& signal = input();
    const std::size_t blocksInInput = signal.size() / (blockFrames * channels);
    for (auto _ : state) {
        LibraryAlone library(codec);
        for (int b = 0; b < seconds * static_cast<int>(rate / blockFrames); ++b)
            library.encode(signal.data() + (static_cast<std::size_t>(b) % blocksInInput) * blockFrames * channels);
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(seconds) * state.iterations(), benchmark::Counter::kIsRate);
    const char* names[] = { "mp3", "mp2", "ogg" };
    state.SetLabel(names[codec]);
}

} // namespace

// codec: 0 MP3, 1 MP2, 2 Ogg Vorbis.
BENCHMARK(BM_LibraryAlone)
    ->ArgNames({ "codec", "seconds" })
    ->ArgsProduct({ { 0, 1, 2 }, { 60 } })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Wall-clock time is used, so waiting for the disk counts and x_realtime is based on it.
BENCHMARK(BM_EncodingWriter)
    ->ArgNames({ "codec", "seconds" })
    ->ArgsProduct({ { 0, 1, 2 }, { 60 } })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
