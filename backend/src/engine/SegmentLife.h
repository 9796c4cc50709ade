#pragma once
#include "engine/CaptureFormat.h"
#include "engine/Clock.h"
#include "engine/SegmentPolicy.h"
#include "engine/SegmentWriterFactory.h"
#include "writers/AudioWriter.h"

#include <Poco/Logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class SettingsStore;

// A channel's segment file, as engine/SegmentPolicy.h decides its life: every step of the
// writer thread is an event of the policy, and this carries out the plan the policy returns
// against the segment writer, the volume and the log. Segments go under the channel's
// archive root as <root>/<YYYY-MM-DD>/<HH-MM-SS>.<ext>.
//
// Owned by the channel's writer thread and used only there. Every step takes the pass's
// "now" (clock ticks); the steady clock it is given times how long a segment has been open
// and how long writes have failed, so a step of the wall clock is never taken for missing
// audio.
class SegmentLife {
public:
    struct Setup {
        std::string channelId;
        // A sound card's file follows the samples the card delivered, padded only with the
        // silence its writer thread says the card never delivered (padSilence); so does a
        // stream's that reports its gaps, else it is padded by the steady clock (followClock).
        // Also names the source in the padding line.
        bool soundCard = true;
        // The format word, WAV bit depth and bit rate every segment is opened with; the
        // channel count and rate are the ones followFormat saw last.
        CaptureFormat configured;
        SettingsStore* settings = nullptr; // the archive root and the refused folders; not owned
        std::shared_ptr<const Clock> clock; // local times for names and hours
        SegmentWriterFactory writers;
        std::chrono::milliseconds openInterval{1000};   // between first-segment opens
        std::chrono::milliseconds reopenInterval{2000}; // between reopens of a failing file
        std::chrono::milliseconds outageLimit{10000};   // of failing writes, before the segment closes
        std::chrono::milliseconds missingLogInterval{60000}; // between "audio missing" lines
        std::chrono::milliseconds clockStepLimit{2000};  // a larger jump of the wall clock is a step
        std::function<std::int64_t()> steadyMillis;     // default: the process's steady clock
        // Whether the volume of a folder has that many bytes free; default: the volume's figures.
        std::function<bool(const std::string& folder, std::uint64_t bytes)> volumeHasRoom;
        // Called whenever problem() may have changed.
        std::function<void()> problemChanged;
    };

    // Nothing is open yet; `rate` and `channels` are the capture format at the start.
    SegmentLife(Setup setup, int rate, int channels, std::int64_t now);
    ~SegmentLife(); // closes the open segment

    SegmentLife(const SegmentLife&) = delete;
    SegmentLife& operator=(const SegmentLife&) = delete;

    // Blocks came after `quietTicks` without any: a stream's pause of half a second or more
    // is a gap that the next pass fills before the blocks.
    void blocksArrived(std::int64_t quietTicks);
    // A changed rate or channel count closes the open segment.
    void followFormat(int rate, int channels, std::int64_t now);
    // While recording: the hour's rollover. False when its open failed: the pass's audio is
    // discarded.
    bool rollOver(std::int64_t now);
    // The padding step of a pass; `pending` are the pass's blocks, not yet written; noAudio:
    // a stream has given nothing for the no-audio time.
    void pad(bool recording, bool noAudio, const std::vector<std::vector<float>>& pending, std::int64_t now);
    // A sound card's silence: `frames` of zeros into the open segment for audio the card
    // never delivered; how many were written.
    std::int64_t padSilence(std::int64_t frames, std::int64_t now);
    // The card's audio came back after padSilence.
    void paddingEnded();
    // A stream's file follows the clock (its decoder does not report its gaps), or its own
    // time; may change between passes (a source that moved to another decoder).
    void followClock(bool clock) { rules.padding = clock ? Padding::ToClock : Padding::FromSource; }
    // How far the open segment lags the steady time it has been open, in frames (negative
    // when it runs ahead); 0 with none open.
    std::int64_t framesBehindClock() const;
    // Frames of zeros written so far, by every kind of padding.
    std::uint64_t silenceWritten() const { return state.silenceFrames; }
    // Frames the capture dropped before the writer took them, for the open segment's account.
    void countDropped(std::uint64_t frames) { droppedInSegment += writer ? frames : 0; }
    // Frames of audio the open (or last) segment lacks: its zeros and the drops while it was open.
    std::uint64_t missingInSegment() const { return state.silenceFrames - silenceAtOpen + droppedInSegment; }
    // Recording is off: a problem of the segment is one no more.
    void forgetProblems();
    // Samples in the capture format. `recording`: a closed segment opens for them when an
    // open is due.
    void write(const float* samples, std::size_t count, std::int64_t now, bool recording);
    // Recording was switched off: the segment closes (after the samples written before).
    void stopWriting();
    // The channel ends.
    void close();

    bool isOpen() const { return writer != nullptr; }
    // Why segments are not written: the open that fails, else the write that fails; empty
    // when there is no such problem.
    const std::string& problem() const { return segmentProblem.empty() ? writeProblem : segmentProblem; }

private:
    // Carries out the event's plan; `live` are the samples of an Audio event.
    SegmentPlan handle(const SegmentEvent& event, std::int64_t now, const float* live = nullptr,
                       std::size_t liveCount = 0);
    SegmentOutcome perform(const SegmentAction& action, const float* live, std::size_t liveCount);
    bool openSegment(bool hourAligned, std::int64_t at);
    std::int64_t writeSamples(const float* samples, std::size_t count, std::int64_t frames);
    std::uint64_t framesInFile() const;
    std::string segmentFolder() const;
    void tell(const SegmentAction& note);
    void tellMissing(const SegmentAction& note);
    void setProblem(std::string& problem, const std::string& text);

    const Setup setup;
    const std::string logId;
    Poco::Logger& logger;
    SegmentRules rules;

    SegmentState state;
    std::unique_ptr<AudioWriter> writer; // the open segment; none while closed
    std::string segmentPath;             // the segment last opened or tried
    bool openRefused = false;            // the last open failed for the folder itself
    bool discarded = false;              // the plan discarded the pass's audio
    std::string openError;      // the reason of the last failed open
    std::string segmentProblem; // why the last segment open failed; empty once one opened
    std::string writeProblem;   // the failed write; empty once a write succeeded
    std::string missingPath;    // the segment of the last gap counted for the "audio missing" line
    std::vector<float> silenceBuffer; // zeros; grows when needed, never shrinks
    std::uint64_t silenceAtOpen = 0;    // state.silenceFrames when the segment opened
    std::uint64_t droppedInSegment = 0; // frames the capture dropped while it was open
};
