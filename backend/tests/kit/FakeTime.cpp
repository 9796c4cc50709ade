#include "kit/FakeTime.h"

#include <cmath>
#include <filesystem>
#include <fstream>

namespace kit {

std::string fakeTimeLibrary()
{
    const char* const path = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    std::error_code error;
    return std::filesystem::exists(path, error) ? path : std::string();
}

namespace {

// A relative offset: an absolute start would be read in the program's local time, which is
// ambiguous in the very hour a clock change repeats.
long long offsetTo(std::chrono::system_clock::time_point at)
{
    using namespace std::chrono;
    return std::llround(duration<double>(at - system_clock::now()).count());
}

std::string offsetText(long long offset)
{
    return (offset < 0 ? "" : "+") + std::to_string(offset);
}

} // namespace

std::map<std::string, std::string> fakeTimeEnv(std::chrono::system_clock::time_point at, const std::string& timeZone)
{
    return {{"LD_PRELOAD", fakeTimeLibrary()},
            {"FAKETIME", offsetText(offsetTo(at))},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
            {"TZ", timeZone}};
}

SteppedFakeTime::SteppedFakeTime(std::string path, std::chrono::system_clock::time_point at, std::string zone)
    : file(std::move(path))
    , timeZone(std::move(zone))
    , offset(offsetTo(at))
{
    write();
}

std::map<std::string, std::string> SteppedFakeTime::env() const
{
    return {{"LD_PRELOAD", fakeTimeLibrary()},
            {"FAKETIME_TIMESTAMP_FILE", file},
            {"FAKETIME_CACHE_DURATION", "1"},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
            {"TZ", timeZone}};
}

void SteppedFakeTime::step(std::chrono::seconds by)
{
    offset += by.count();
    write();
}

// Whole, then renamed over the old, so the program never reads half a line.
void SteppedFakeTime::write() const
{
    const std::string partial = file + ".part";
    std::ofstream(partial) << offsetText(offset) << "\n";
    std::filesystem::rename(partial, file);
}

} // namespace kit
