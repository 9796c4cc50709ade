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

// The same, with a wall clock the test steps while the program runs: libfaketime reads the
// offset from `file`, which a step rewrites; the program sees the step within a second
// (libfaketime reads the file again once a second).
class SteppedFakeTime {
public:
    SteppedFakeTime(std::string file, std::chrono::system_clock::time_point at, std::string timeZone);
    std::map<std::string, std::string> env() const;
    // The program's wall clock moves by `by` (back when negative) and runs on from there.
    void step(std::chrono::seconds by);

private:
    void write() const;

    std::string file;
    std::string timeZone;
    long long offset; // seconds from the real clock
};

} // namespace kit
