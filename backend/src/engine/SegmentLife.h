#pragma once
#include "engine/CaptureFormat.h"
#include "engine/Clock.h"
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

// The life of a channel's segment file: it opens when recording audio finds none open (at
// most once per open interval, and not while a failing volume has no room), rolls over at
// every local clock hour, survives failed writes by reopening the file and gives it up after
// five, pads the gaps of a quiet source with silence, and closes when the format changes,
// the recording stops or the channel ends. Segments go under the channel's archive root as
// <root>/<YYYY-MM-DD>/<HH-MM-SS>.<ext>.
//
// The audio that failed writes lost is put back as silence before the next live samples, so
// what follows sits at its time; an outage longer than the outage limit closes the segment
// instead, and the audio after it starts a new one named for the moment it can be written.
// Silence is written only where it leaves the live audio at least as much room again.
//
// Owned by the channel's writer thread and used only there. Every step takes the pass's
// "now" (clock ticks). A stream's padding measures the time a segment has been open on the
// steady clock it is given, so a step of the wall clock is never taken for missing audio. A
// sound card's segment follows the samples the card delivered: it is padded only with the
// silence its writer thread says the card never delivered (padSilence), and after failed
// writes with as much as they lost.
class SegmentLife {
public:
    struct Setup {
        std::string channelId;
        bool soundCard = true; // the file follows the card's samples (see above); names the source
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

    // Blocks came after `quietTicks` without any: a pause of half a second or more is a gap
    // that the next pass fills before the blocks.
    void blocksArrived(std::int64_t quietTicks);
    // No file mixes two formats: a changed rate or channel count closes the open segment, and
    // the next samples open a new one at once.
    void followFormat(int rate, int channels, std::int64_t now);
    // While recording: at a new local hour the segment is closed and the next opened, named
    // after the hour. False when that open failed: the pass's audio is discarded.
    bool rollOver(std::int64_t now);
    // The padding step of a pass; `pending` are the pass's blocks, not yet written.
    // While recording and a stream gives nothing (noAudio), the file's length follows the
    // time it has been open, a second of zeros per pass at most, and when the audio comes
    // back what the padding still lacked goes before it; after a pause it did not pad (a
    // stream back before the no-audio time) the whole gap is filled before the pass's samples
    // once it exceeds half a second. Where that silence does not fit beside the live audio,
    // the segment ends instead. A card's gaps are padded by padSilence. For either, gaps
    // counted since the last "audio missing" line are logged once its interval is over.
    void pad(bool recording, bool noAudio, const std::vector<std::vector<float>>& pending, std::int64_t now);
    // A sound card's silence: `frames` of zeros into the open segment for audio the card
    // never delivered; how many were written (none without an open segment). Behind audio
    // that failed writes lost it joins that; where it does not fit beside the live audio the
    // segment ends.
    std::int64_t padSilence(std::int64_t frames, std::int64_t now);
    // The card's audio came back after padSilence.
    void paddingEnded();
    // Frames of zeros written so far, by every kind of padding.
    std::uint64_t silenceWritten() const { return silenceFrames; }
    // Frames the capture dropped before the writer took them, for the open segment's account.
    void countDropped(std::uint64_t frames) { missingInSegmentFrames += writer ? frames : 0; }
    // Frames of audio the open (or last) segment lacks: its zeros and the drops while it was open.
    std::uint64_t missingInSegment() const { return missingInSegmentFrames; }
    // Recording is off: a problem of the segment is one no more.
    void forgetProblems();
    // Samples in the capture format. `recording`: a closed segment opens for them when an
    // open is due. Lost when no segment is open or the write fails; while the audio that
    // failed writes lost cannot be put back, they join it.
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
    bool openDue(std::int64_t now);
    bool roomToOpen(std::int64_t now);
    void openFirstSegment(std::int64_t now);
    bool openSegment(bool hourAligned, std::int64_t now);
    void noteOpenFailure();
    // A failed write loses its samples (false); the file is reopened at most once per reopen
    // interval, and after five failures a reopen that fails gives the segment up so that a
    // new one is started.
    bool writeSegmentChunk(const float* samples, std::size_t count, std::int64_t now);
    bool reopenSegment(std::int64_t now);
    // The same; the frames of these samples that reached the segment.
    std::int64_t writeCounted(const float* samples, std::size_t count, std::int64_t now);
    void writeLive(const float* samples, std::size_t count, std::int64_t now);
    void noteLost(std::int64_t frames);
    // Puts back what failed writes lost; false when the live samples cannot follow yet.
    bool restoreLost(std::int64_t now);
    bool outageTooLong() const;
    std::int64_t framesBehind(const std::vector<std::vector<float>>& pending) const;
    // Room for that much silence with as much again left for the live audio.
    bool paddingFits(std::int64_t frames) const;
    bool roomForLiveAudio() const;
    std::string segmentFolder() const;
    std::int64_t writeZeros(std::int64_t frames, std::int64_t now);
    bool writeSilence(std::int64_t frames, std::int64_t now);
    void padToClock(const std::vector<std::vector<float>>& pending, std::int64_t now);
    void notePadding();
    void closeGap(const std::vector<std::vector<float>>& pending, std::int64_t now);
    // A gap that silence cannot fill ends the segment, so that nothing is closed up.
    void endForLackOfRoom(std::int64_t frames, std::int64_t now);
    // A gap filled with silence, for the "audio missing" line: at most one per interval
    // (`atOnce`: whatever the interval, as the channel ends).
    void noteMissing(std::int64_t frames);
    void reportMissing(bool atOnce);
    // The segment is given up: the next samples may open a new one at once.
    void abandon(std::int64_t now);
    void closeSegment();
    void changed();

    const Setup setup;
    const std::string logId;
    Poco::Logger& logger;

    int rate;
    int channels;
    std::unique_ptr<AudioWriter> writer; // the open segment; none while closed
    std::string segmentPath;             // the segment last opened or tried
    std::int64_t segmentStart;
    std::int64_t segmentOpenedMs = 0; // steady clock
    int segmentHour = -1;
    int segmentUtcOffset = 0; // the zone's offset when segmentHour was set
    unsigned openAttempts = 0;
    unsigned writeFailures = 0;
    std::int64_t lostFrames = 0;  // frames that failed writes lost from the open segment (a card's
                                  // silence behind them too), put back before the live ones
    std::int64_t lostSinceMs = 0; // steady clock: when the first of them was lost
    bool reopenOwed = false;      // a write failed and no reopen has worked since
    bool roomMissing = false;     // the volume had no room for putting them back
    std::int64_t lastOpenAttempt;
    std::int64_t lastReopenAttempt;
    bool gapSeen = false; // the source paused since the last closeGap
    std::uint64_t silenceFrames = 0;
    std::uint64_t missingInSegmentFrames = 0;
    bool paddingActive = false;
    bool waitingForRoom = false;
    std::string openError;      // the reason of the last failed openSegment
    std::string segmentProblem; // why the last segment open failed; empty once one opened
    std::string writeProblem;   // the failed write; empty once a write succeeded
    std::vector<float> silenceBuffer; // zeros; grows when needed, never shrinks
    struct MissingAudio {
        std::int64_t gaps = 0; // not yet logged
        double seconds = 0;
        std::string lastPath;
        bool logged = false;
        std::int64_t loggedAtMs = 0; // steady clock
    } missing;
};
