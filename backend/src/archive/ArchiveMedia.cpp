// The segment files that the web port serves: which files a request may read, and the
// waveform of a segment.
#include "archive/ArchiveManager.h"

#include "core/ArchiveLayout.h"
#include "core/ArchivePaths.h"
#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "writers/WaveformGen.h"

#include <sys/stat.h>
#include <utility>

namespace {

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Whether `path` is a file named as `kind` in a date folder `folders` levels below `root`
// (the date folder last), by the text of its path and again by its real path.
bool isShapedBelow(const std::string& path, const std::string& root, ArchiveFileName kind, size_t folders)
{
    const std::optional<PathBelowRoot> below = pathBelowRoot(path, root);
    if (!below)
        return false;
    for (const std::vector<std::string>* names : {&below->names, &below->realNames}) {
        if (names->size() != folders + 1 || !isDateFolderName((*names)[folders - 1])
            || archiveFileNameKind(names->back()) != kind)
            return false;
    }
    return true;
}

} // namespace

bool ArchiveManager::isArchiveFile(const std::string& path, ArchiveFileName kind) const
{
    if (!settings || path.empty())
        return false;
    const std::string archive = settings->archiveDir(std::string());
    if (isUsableArchiveRoot(archive) && isShapedBelow(path, archive, kind, 2))
        return true;
    for (const ChannelEntry& channel : settings->channelList()) {
        if (channel.recordingPath.empty())
            continue;
        std::string refusal;
        if (!isUsableArchiveRoot(channel.recordingPath))
            refusal = "a drive root would expose the whole volume";
        else
            refusal = settings->recordingPathProblem(channel.recordingPath);
        if (!refusal.empty()) {
            LOG_WARNING(Poco::Logger::get("Api"), "Ignoring channel '" + escapeForLog(channel.id) + "' recordingPath '"
                                                      + escapeForLog(channel.recordingPath)
                                                      + "' as an archive root: " + escapeForLog(refusal));
            continue;
        }
        if (isShapedBelow(path, channel.recordingPath, kind, 1))
            return true;
    }
    return false;
}

SegmentWaveform ArchiveManager::segmentWaveform(const std::string& segmentPath) const
{
    SegmentWaveform result;
    if (!isArchiveFile(segmentPath, ArchiveFileName::Segment)) {
        result.outcome = SegmentWaveform::Outcome::Refused;
        return result;
    }
    // The side file to serve and the WAV it can be built from: the segment's own, else that
    // of the WAV segment of the same name (beside a video segment).
    const std::string ext = pathExtension(segmentPath);
    const std::string base = ext.empty() ? segmentPath : segmentPath.substr(0, segmentPath.size() - ext.size() - 1);
    std::string sideFile = waveformPathOf(segmentPath);
    std::string source;
    if (!exists(sideFile)) {
        if (ext == "wav") {
            source = segmentPath;
        } else if (exists(waveformPathOf(base + ".wav"))) {
            sideFile = waveformPathOf(base + ".wav");
        } else if (exists(base + ".wav")) {
            sideFile = waveformPathOf(base + ".wav");
            source = base + ".wav";
        }
    }
    // Only the segment was checked so far: a side file or WAV beside it may be a link that
    // leads out of the archive.
    for (const auto& [file, kind] : {std::pair{sideFile, ArchiveFileName::SideFile},
                                     std::pair{source, ArchiveFileName::Segment}}) {
        if (!file.empty() && exists(file) && !isArchiveFile(file, kind)) {
            result.outcome = SegmentWaveform::Outcome::Refused;
            return result;
        }
    }
    if (!source.empty() && !exists(sideFile) && exists(source)
        && WaveformGen::buildFromWav(source, sideFile, &result.points)) {
        result.outcome = SegmentWaveform::Outcome::Built;
        return result;
    }
    result.points.clear();
    if (!exists(sideFile))
        return result;
    result.outcome = SegmentWaveform::Outcome::OnDisk;
    result.sideFile = sideFile;
    return result;
}
