#pragma once
#include "kit/PulseServer.h"
#include "kit/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kit {

// The built program recording channel "ch1" from the sound card "Studio Feed A" (a pipe
// source of a headless PulseAudio server), in the test's private network namespace. SetUp
// ends the test when the namespace or the sound server is missing; a fixture that adds its
// own prerequisites calls it first and returns when the test has ended. With `fakeTime`,
// the test also needs Debian's libfaketime.
class SoundCardProgram : public ::testing::Test {
protected:
    explicit SoundCardProgram(bool fakeTime = false)
        : needsFakeTime(fakeTime)
    {
    }
    void SetUp() override;

    // Loads the studio source; -1 when the server refuses it.
    int loadStudioSource() { return pulse.loadPipeSource("studio", "Studio Feed A"); }
    std::string studioFifo() const { return pulse.fifoOf("studio"); }

    std::string root() const { return tmp / "root"; }
    std::string archive() const { return tmp / "archive"; }
    // Settings for ch1 recording the studio source in `format` into archive().
    std::string settings(const std::string& format) const;
    // The recording state the program left when it last recorded ch1 (2 ch, 48 kHz, 24 bit),
    // so its next start records again.
    std::string statePath() const;
    void writeRecordingState() const;

    // Every file ending in ".<ext>" below the archive, sorted by path.
    std::vector<std::string> segments(const std::string& ext) const;
    // The lines of the program's log on audio it dropped or padded, or a capture it reopened:
    // beside the feeder's account of its stalls, they tell which side lost fed frames.
    static std::string audioTroubleIn(const std::string& log);

    const bool needsFakeTime;
    TempDir tmp;
    PulseServer pulse{tmp / "pulse"};
};

} // namespace kit
