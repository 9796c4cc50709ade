// Listing the archive as the web UI asks for it: the segments of one day, the dates of a
// channel that holds a year, and the newest 100 segments across days. The archive is
// generated once in a temporary folder: 365 date folders of 24 hour segments, each with its
// waveform side file beside it (48 entries per folder), so the lists skip what is not a
// segment as they do on a real archive.
#include "archive/ArchiveManager.h"
#include "core/SettingsStore.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr int days = 365;
constexpr int segmentsPerDay = 24;

class GeneratedArchive {
public:
    GeneratedArchive()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vexmora-bench-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        const std::string root = folder + "/archive/ch1";
        const std::time_t first = 1767225600; // 2026-01-01 UTC
        for (int d = 0; d < days; ++d) {
            const std::time_t t = first + std::time_t(d) * 86400;
            std::tm tm {};
            ::gmtime_r(&t, &tm);
            char date[16];
            std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
            const std::string day = root + "/" + date;
            fs::create_directories(day);
            for (int h = 0; h < segmentsPerDay; ++h) {
                char name[32];
                std::snprintf(name, sizeof name, "/%02d-00-00.mp3", h);
                std::ofstream(day + name) << "segment";
                std::ofstream(day + name + ".dat") << "waveform";
            }
            lastDate = date;
        }
        std::ofstream(folder + "/settings.json")
            << R"({"archiveDir": ")" << folder << R"(/archive", "channels": {"ch1": {}}})";
        settings = std::make_unique<SettingsStore>(folder + "/settings.json");
        manager = std::make_unique<ArchiveManager>(settings.get());
    }
    ~GeneratedArchive()
    {
        manager.reset();
        settings.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    std::string folder;
    std::string lastDate;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<ArchiveManager> manager;
};

GeneratedArchive& archive()
{
    static GeneratedArchive generated;
    return generated;
}

void BM_ListSegmentsOfOneDay(benchmark::State& state)
{
    GeneratedArchive& a = archive();
    for (auto _ : state) {
        auto entries = a.manager->listSegments("ch1", a.lastDate, 100);
        if (entries.size() != segmentsPerDay)
            state.SkipWithError("wrong segment count");
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_ListSegmentsOfOneDay)->Unit(benchmark::kMillisecond);

void BM_ListSegmentDatesOfAYear(benchmark::State& state)
{
    GeneratedArchive& a = archive();
    for (auto _ : state) {
        auto dates = a.manager->listSegmentDates("ch1");
        if (dates.size() != days)
            state.SkipWithError("wrong date count");
        benchmark::DoNotOptimize(dates);
    }
}
BENCHMARK(BM_ListSegmentDatesOfAYear)->Unit(benchmark::kMillisecond);

void BM_ListNewest100AcrossDays(benchmark::State& state)
{
    GeneratedArchive& a = archive();
    for (auto _ : state) {
        auto entries = a.manager->listSegments("ch1", "", 100);
        if (entries.size() != 100)
            state.SkipWithError("wrong segment count");
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_ListNewest100AcrossDays)->Unit(benchmark::kMillisecond);

} // namespace
