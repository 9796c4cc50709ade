// The clip cutters: one segment file, one stretch, the segment's own format.
#include "archive/ArchiveManager.h"

#include <memory>
#include <optional>

ClipCut ArchiveManager::clip(ClipCut::Kind kind, const std::string& path,
                             std::shared_ptr<const platform::ReadOnlyFile> source) const
{
    return ClipCut(kind, path, utcOffset, std::move(source));
}

// Writes the recorded pieces in order, with one OggPageWriter for each logical stream; gaps are
// skipped, so the audio after a gap follows straight on. When a later piece fails, the pages of
// the earlier ones may already be in `out`.
bool ArchiveManager::writeOggSpan(const ExportPlan& plan, std::ostream& out, std::string* error) const
{
    std::unique_ptr<OggPageWriter> stream;
    std::optional<std::uint32_t> lastSerial;
    for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
        const ExportPiece& piece = plan.pieces[i];
        if (piece.isGap)
            continue;
        const SegmentProbe& probe = plan.probes[piece.probeIndex];
        std::string cutError;
        ClipCut c = clip(ClipCut::Kind::Ogg, probe.path, probe.file);
        bool ok = c.plan(piece.fromSecs, piece.toSecs, &cutError);
        const bool begins = !stream || piece.oggStreamStart;
        // The last page of a stream is known only by looking ahead: the next recorded piece, past
        // any gaps, says whether it opens a new stream. With none left, `ends` stays true.
        bool ends = true;
        for (std::size_t k = i + 1; k < plan.pieces.size(); ++k) {
            if (!plan.pieces[k].isGap) {
                ends = plan.pieces[k].oggStreamStart;
                break;
            }
        }
        if (ok && begins) {
            // A stream of a chain has a serial number of its own.
            std::uint32_t serial = c.oggSerial();
            // Segments can share a serial, and two neighbouring streams of a chain must differ: 7
            // after 7 becomes 8.
            if (lastSerial && serial == *lastSerial)
                ++serial;
            stream = std::make_unique<OggPageWriter>(OggPageWriter {out, serial});
            lastSerial = serial;
        }
        // `ok` is tested first because `stream` is still null when the first piece could not be
        // planned.
        ok = ok && c.writeOggInto(*stream, {begins, ends, true}, &cutError);
        if (!ok) {
            if (error)
                *error = cutError.empty() ? "Exporting " + probe.path + " failed" : cutError;
            return false;
        }
    }
    return true;
}
