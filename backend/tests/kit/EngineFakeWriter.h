#pragma once
#include "engine/SegmentWriterFactory.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Segment writers for engine tests, behind the engine's SegmentWriterFactory. Each writer
// creates its file for real (refusing one that exists) and appends the raw float samples,
// so a test sees the archive on disk; the writer's calls are recorded. Opens can be made to
// fail. Any thread.
class EngineFakeWriter : public std::enable_shared_from_this<EngineFakeWriter> {
public:
    struct Segment {
        std::string path;
        int channels = 0;
        int sampleRate = 0;
        int bitsPerSample = 0;
        int bitrateKbps = 0;
        std::uint64_t samples = 0;
        bool closed = false;
        int failedWrites = 0;
        bool broken = false; // by breakOpenSegments: every write and reopen fails
        // When each reopen was asked for, successful or not.
        std::vector<std::chrono::steady_clock::time_point> reopens;
    };

    static std::shared_ptr<EngineFakeWriter> create();
    SegmentWriterFactory factory();

    void failOpens(bool fail);
    // The next `count` writes fail (their samples are lost). As with the real writers, a
    // writer whose write failed refuses every write until a reopen works.
    void failWrites(int count);
    // While set, every reopen fails (an encoder's held bytes do not fit a full volume).
    void failReopens(bool fail);
    // The segments open now lose their volume for good: their writes and reopens fail, while
    // a segment opened later works. Decided per segment, so no test races the writer thread
    // to flip a switch back between a give-up and the next open.
    void breakOpenSegments();
    // Every write throws, as a writer with a fault of its own would.
    void throwOnWrite(bool enable);
    // While held, every write waits (the writer thread stalls, the capture queue fills).
    void holdWrites(bool hold);
    // Every segment opened so far, in order.
    std::vector<Segment> segments() const;
    // The float samples a segment file holds.
    static std::vector<float> samplesOf(const std::string& path);

private:
    class Writer;
    EngineFakeWriter() = default;
    std::size_t added(const Segment& segment);
    void update(std::size_t index, std::uint64_t moreSamples, bool closed);
    // Whether this write fails (and counts it on the segment); throws when asked to.
    bool writeFails(std::size_t index, bool writerFailed);
    bool reopenFails(std::size_t index);

    void waitWhileHeld();

    mutable std::mutex mutex;
    std::condition_variable released;
    bool failing = false;
    int writeFailuresLeft = 0;
    bool reopensFailing = false;
    bool throwing = false;
    bool holding = false;
    std::vector<Segment> opened;
};
