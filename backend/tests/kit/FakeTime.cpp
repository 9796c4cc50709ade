#include "kit/FakeTime.h"

#include <cmath>
#include <filesystem>

namespace kit {

std::string fakeTimeLibrary()
{
    const char* const path = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    std::error_code error;
    return std::filesystem::exists(path, error) ? path : std::string();
}

std::map<std::string, std::string> fakeTimeEnv(std::chrono::system_clock::time_point at, const std::string& timeZone)
{
    using namespace std::chrono;
    // A relative offset: an absolute start would be read in the program's local time,
    // which is ambiguous in the very hour a clock change repeats.
    const long long offset = std::llround(duration<double>(at - system_clock::now()).count());
    return {{"LD_PRELOAD", fakeTimeLibrary()},
            {"FAKETIME", (offset < 0 ? "" : "+") + std::to_string(offset)},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
            {"TZ", timeZone}};
}

} // namespace kit
