#pragma once
#include "archive/ArchiveLocalTime.h"
#include "archive/ClipCut.h"
#include "archive/ExportPlan.h"
#include "archive/SegmentEntry.h"
#include "core/ArchiveLayout.h"
#include "platform/LocalUtcOffset.h"
#include "platform/ReadOnlyFile.h"

#include <Poco/Logger.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class ExportSink;
class SettingsStore;

// The waveform of one segment as the web UI asks for it.
struct SegmentWaveform {
    enum class Outcome {
        Refused,  // a file it would read leads out of the archive roots
        NotFound, // no side file, and nothing to build one from
        OnDisk,   // `sideFile` is the side file to send, open
        Built,    // no side file was there: `points` holds the one just built from the WAV
    };
    Outcome outcome = Outcome::NotFound;
    platform::ReadOnlyFile sideFile;
    std::vector<std::uint8_t> points;
};

// Reads the archive: lists each channel's days and segments, tells which files requests may
// read, finds or builds a segment's waveform and cuts clips out of segment files. Holds
// only the settings store it was given (not owned), the local time zone and its
// logger, keeps no state between calls and takes no lock, so any number of HTTP pool threads
// may call it at once. It meets the recording side only through the files. None of its
// operations throws.
class ArchiveManager {
public:
    // `utcOffset` is the zone the archive's names are in: the machine's own unless a test
    // gives another.
    explicit ArchiveManager(SettingsStore* settings, UtcOffsetFn utcOffset = platform::localUtcOffset);

    // The channel's date folders with the number of media files in each, newest first.
    // Empty when the channel's root does not exist.
    std::vector<SegmentDateCount> listSegmentDates(const std::string& channelId) const;

    // The media files of one date folder (date not empty; a date that is not a plain folder
    // name is read through sanitizeChannelId, so it never leaves the root) or of all of them
    // (date empty), newest first, at most `limit` entries. Older folders are not read once
    // the limit is reached.
    std::vector<SegmentEntry> listSegments(const std::string& channelId, const std::string& date,
                                           size_t limit) const;

    // The seconds of audio (or video) each listed segment holds now, read from its content as
    // a span export reads it (a growing segment counts up to its last whole frame), in the
    // list's order; 0 where the content cannot be read.
    std::vector<double> segmentDurations(const std::vector<SegmentEntry>& entries) const;

    // The file a request names, opened for reading as `kind` (a segment or a side file) when
    // it is shaped like the archive's own: a file named like a segment (or its side file) in
    // a date folder that lies directly in a channel's recording folder or in a channel folder
    // of the archive folder, judged by the path's text. The root is opened as it is set (its
    // own links followed) and must lie, really, where recordings may; below it the file is
    // opened once, no link followed on the way, and its real path checked to lie below the
    // root's. The web port's segment, waveform, HLS and export routes read nothing but such
    // an open file, so a link swapped in after the check leads nowhere. A channel's
    // recordingPath that cannot serve as a root (a drive root, a system or the data folder)
    // is warned about on every call for a path in it (on the logger "Api", with the web
    // port's other warnings) and skipped. A closed file when the request may not read it.
    platform::ReadOnlyFile openArchiveFile(const std::string& path, ArchiveFileName kind) const;
    // Whether openArchiveFile opens it.
    bool isArchiveFile(const std::string& path, ArchiveFileName kind) const;

    // The side file to serve for a segment: its own, else that of the WAV segment of the
    // same name (beside a video segment); when neither exists but such a WAV does, the side
    // file is built from that WAV now (and published beside it). The segment and every file
    // it reads are opened as openArchiveFile opens them: a link in place of one counts as
    // absent.
    SegmentWaveform segmentWaveform(const std::string& segmentPath) const;

    // A cut of one segment to plan and write in two steps, in the segment's own format (see
    // ClipCut): WAV (PCM or float), MP3 and MP2, MPEG-TS, Ogg Vorbis; the clip route
    // announces the clip's size between them. It reads `source` when given (the segment
    // opened by openArchiveFile), else `path`.
    ClipCut clip(ClipCut::Kind kind, const std::string& path,
                 std::shared_ptr<const platform::ReadOnlyFile> source = nullptr) const;

    // The export of a local-time span of one channel's audio or video segments (as mediaKind
    // says): lists and probes the segments that can reach into the span (a transport stream
    // timed by its frames' stamps where they fit its name), plans it (planExport: each
    // segment where its audio starts), times each Ogg piece by the whole pages it holds (an
    // "oggPages" note says how much more than asked) and joins the Ogg pieces into one
    // logical stream where their header packets are the same (an "oggStreams" note says
    // where they are not), finds the bytes of every MPEG audio
    // and MPEG-TS piece and sizes the file.
    // A video export starts at a keyframe, so that its first pictures decode (a
    // "keyframeStart" note says where). Refusals come inside the plan; bad archive content is
    // never an error of its own (an unreadable segment is a "skipped" note, a piece whose
    // bytes cannot be found an "unreadable" note and a gap).
    ExportPlan planExportSpan(const std::string& channelId, SpanMediaKind mediaKind, const LocalTimeFields& from,
                              const LocalTimeFields& to, const UtcOffsetFn& fn) const;
    // Streams an accepted plan into `out` as one file: for WAV, MPEG audio and MPEG-TS exactly
    // the plan's sizeBytes when nothing fails. Stops at the first failure with its reason in
    // `error` (what was written stays written); logs nothing.
    bool writeExportSpan(const ExportPlan& plan, std::ostream& out, std::string* error = nullptr) const;
    // The same into a sink, which takes the window of the file it was made for (the exact
    // formats) and may move the segments' bytes itself.
    bool writeExportSpan(const ExportPlan& plan, ExportSink& out, std::string* error = nullptr) const;

    // Finishes what a killed program left in the newest segment of each configured channel
    // (and its side file), before recording resumes; nothing older is touched. A WAV gets its
    // RIFF (or RF64) and data sizes from the whole frames on disk, a torn last frame cut off;
    // an Ogg file without an audio page, or an MP3 or MP2 file without a whole frame (a kill
    // before the encoder's first frame), is removed with its side file; a WAV's side file whose
    // point count does not match its frames is rebuilt from the WAV; an MP3, MP2 or Ogg
    // segment's side file that falls short of its audio (or miscounts its points) is rebuilt
    // from the decoded audio (the whole segment is decoded). Each repair is one log
    // line (warning on the logger "ArchiveManager"); returns how many were made. Runs on the
    // caller's thread.
    int repairLastSegments() const;
    // The same for one segment file, whatever its age; the log line of each repair.
    std::vector<std::string> repairSegment(const std::string& path) const;

private:
    // The Ogg pieces of a span export, each clip of its segment's whole pages: the pieces
    // from one with oggStreamStart up to the next such go into one logical stream.
    bool writeOggSpan(const ExportPlan& plan, std::ostream& out, std::string* error) const;

    SettingsStore* settings;
    UtcOffsetFn utcOffset;
    Poco::Logger& logger;
};
