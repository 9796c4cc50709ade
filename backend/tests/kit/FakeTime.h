#pragma once
#include <chrono>
#include <map>
#include <string>

namespace kit {

// Debian's libfaketime, preloaded into a program so that its wall clock runs from another
// time; empty when the faketime package is missing.
std::string fakeTimeLibrary();

// The environment of a program whose wall clock stands at `at` when the environment is made
// and runs on at the real rate; its monotonic clocks stay real (the audio paths and every
// time-out run on them), and its local time is that of `timeZone`.
std::map<std::string, std::string> fakeTimeEnv(std::chrono::system_clock::time_point at, const std::string& timeZone);

} // namespace kit
