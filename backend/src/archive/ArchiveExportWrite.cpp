// The span export's writer: an accepted plan streamed as one file, the segments' own bytes
// copied between the boundaries the plan found and silence made in their format; a window
// of the file is made by passing over what lies before it.
#include "archive/ArchiveManager.h"

#include "archive/ExportSink.h"
#include "archive/SilentMpegFrames.h"
#include "archive/WavHeader.h"

#include <algorithm>
#include <memory>

namespace {

constexpr std::size_t kZeroBufferBytes = 65536;
// Silent frames are built in batches so that a long gap never has to be held in memory whole.
constexpr std::uint64_t kSilentFramesPerWrite = 256;

// The result is false in every case, so a caller can set the message and return in one statement;
// `error` may be null.
bool fail(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
    return false;
}

std::string copyFailedText(const std::string& path)
{
    return "Copying from " + path + " failed (the client closed the connection, or the file ended early)";
}

// [begin, end) of the probe's file into the output, from the segment's open descriptor
// where the probe kept one.
bool copySegmentBytes(const SegmentProbe& probe, std::uint64_t begin, std::uint64_t end, ExportSink& out,
                      std::string* error)
{
    // Holding the shared pointer keeps the descriptor open during the copy. The path is opened
    // again only for a probe without a file. `end` must not lie before `begin`, as the unsigned
    // length `end - begin` would wrap to a huge count.
    std::shared_ptr<const platform::ReadOnlyFile> file = probe.file;
    if (!file)
        file = std::make_shared<const platform::ReadOnlyFile>(probe.path);
    if (!file->isOpen())
        return fail(error, "Cannot open source file: " + probe.path);
    if (!out.copy(*file, begin, end - begin))
        return fail(error, copyFailedText(probe.path));
    return true;
}

// `zeros` belongs to the caller and is filled at the first gap, so later gaps reuse it. A gap of
// 150,000 bytes goes out as 65,536, 65,536 and 18,928.
void writeZeros(std::uint64_t bytes, std::vector<char>& zeros, ExportSink& out)
{
    if (zeros.empty())
        zeros.assign(kZeroBufferBytes, 0);
    // A broken stream or a full sink ends the loop early; the caller tells the two apart with
    // good() and full().
    while (bytes > 0 && out.good() && !out.full()) {
        const std::uint64_t n = std::min<std::uint64_t>(bytes, zeros.size());
        out.write(zeros.data(), static_cast<std::size_t>(n));
        bytes -= n;
    }
}

void writeSilentFrames(const MpegFrameHeader& header, std::uint64_t count, ExportSink& out)
{
    // One generator serves the whole gap, so whatever it carries from frame to frame runs on
    // across batches: 600 frames are written as 256, 256 and 88 from the same object.
    SilentMpegFrames frames(header);
    std::vector<std::uint8_t> batch;
    while (count > 0 && out.good() && !out.full()) {
        const std::uint64_t n = std::min(count, kSilentFramesPerWrite);
        batch.clear();
        for (std::uint64_t i = 0; i < n; ++i)
            frames.append(batch);
        out.write(reinterpret_cast<const char*>(batch.data()), batch.size());
        count -= n;
    }
}

const char* const kClientGone = "Writing the export failed (the client closed the connection)";

} // namespace

bool ArchiveManager::writeExportSpan(const ExportPlan& plan, std::ostream& out, std::string* error) const
{
    ExportSink sink(out);
    return writeExportSpan(plan, sink, error);
}

// Refused, empty and unsupported plans are turned away before a byte is written, which also makes
// the later probes.front() valid. After that a failure can leave a partial file in the output.
bool ArchiveManager::writeExportSpan(const ExportPlan& plan, ExportSink& out, std::string* error) const
{
    if (!plan.ok)
        return fail(error, plan.error.empty() ? "The plan was refused" : plan.error);
    if (plan.pieces.empty() || plan.probes.empty())
        return fail(error, "The plan has nothing in it");
    if (plan.kind == SpanExportKind::Unsupported)
        return fail(error, "Cannot cut this format");

    // Ogg pages are written anew through the page writer instead of being copied as byte ranges,
    // so this kind is finished before the piece loop.
    if (plan.kind == SpanExportKind::Ogg) {
        if (!writeOggSpan(plan, out.stream(), error))
            return false;
        out.stream().flush();
        return out.good() ? true : fail(error, kClientGone);
    }
    std::vector<char> zeros;
    // The WAV header states the data length ahead of the data, so the frames of all pieces, gaps
    // included, are summed first. With a blockAlign of 4, pieces of 48,000 and 12,000 frames give
    // 240,000 data bytes. The first probe's format stands for the whole file.
    if (plan.kind == SpanExportKind::Wav) {
        const SegmentProbe& first = plan.probes.front();
        std::uint64_t frames = 0;
        for (const ExportPiece& piece : plan.pieces)
            frames += piece.frames;
        const std::string header = buildWavHeader(first.formatTag, first.channels, first.sampleRate,
                                                  first.bitsPerSample, first.blockAlign * frames, frames);
        out.write(header.data(), header.size());
    }
    for (const ExportPiece& piece : plan.pieces) {
        // A full sink is a normal end, not a failure: the remaining pieces have nothing to add and
        // the method still returns true.
        if (out.full())
            break;
        // A gap has a probe index as well: it names the segment whose format the silence takes.
        const SegmentProbe& probe = plan.probes[piece.probeIndex];
        switch (plan.kind) {
        case SpanExportKind::Wav:
            if (piece.isGap) {
                writeZeros(probe.blockAlign * piece.frames, zeros, out);
            } else {
                // Frames become bytes counted from the start of the sample data: with dataOffset
                // 44 and blockAlign 4, startFrame 48,000 begins at byte 192,044.
                const std::uint64_t begin = probe.dataOffset + probe.blockAlign * piece.startFrame;
                if (!copySegmentBytes(probe, begin, begin + probe.blockAlign * piece.frames, out, error))
                    return false;
            }
            break;
        case SpanExportKind::Mpeg:
        case SpanExportKind::Ts:
            if (piece.isGap)
                writeSilentFrames(probe.mpeg, piece.gapFrames, out);
            else if (!copySegmentBytes(probe, piece.byteStart, piece.byteEnd, out, error))
                return false;
            break;
        default:
            break; // Ogg: below
        }
        // The silence writers return no status, so the stream is checked after each piece.
        if (!out.good())
            return fail(error, kClientGone);
    }
    // Flushing comes before the last check so that a failure on still buffered bytes is reported
    // too.
    out.stream().flush();
    if (!out.good())
        return fail(error, kClientGone);
    return true;
}
