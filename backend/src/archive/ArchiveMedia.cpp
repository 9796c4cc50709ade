// The segment files that the web port serves: which files a request may read, and the
// waveform of a segment.
#include "archive/ArchiveManager.h"

#include "core/ArchiveLayout.h"
#include "core/ArchivePaths.h"
#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "platform/FolderBeneath.h"
#include "writers/WaveformGen.h"

#include <functional>
#include <optional>
#include <utility>

namespace {

// Where a file a request names lies in the archive: its root, held open, and the names that
// lead from there to the file (a channel folder of the archive folder, the date folder, the
// file's own name).
struct ArchivePlace {
    platform::FolderBeneath root;
    std::vector<std::string> names;
};

void warnIgnoredRoot(const ChannelEntry& channel, const std::string& refusal)
{
    LOG_WARNING(Poco::Logger::get("Api"), "Ignoring channel '" + escapeForLog(channel.id) + "' recordingPath '"
                                              + escapeForLog(channel.recordingPath)
                                              + "' as an archive root: " + escapeForLog(refusal));
}

// The names from `root` to `path` when its text names a file of `kind` in a date folder
// `folders` levels below the root (the date folder last).
std::optional<std::vector<std::string>> shapedNames(const std::string& path, const std::string& root,
                                                    ArchiveFileName kind, size_t folders)
{
    std::optional<std::vector<std::string>> names = namesBelowRoot(path, root);
    if (!names || names->size() != folders + 1 || !isDateFolderName((*names)[folders - 1])
        || archiveFileNameKind(names->back()) != kind)
        return std::nullopt;
    return names;
}

// The root is opened once and judged where it really lies: a link swapped in for the folder
// itself cannot lead into the data folder or a system folder. A channel's own folder
// (`channelFolder`) is never served through a link at all, as it is never written through one.
std::optional<ArchivePlace> placeBelow(const std::string& root, bool channelFolder, std::vector<std::string> names,
                                       const std::function<std::string(const std::string&)>& problemOf,
                                       std::string& refusal)
{
    ArchivePlace place{platform::FolderBeneath::open(root, channelFolder ? 1 : 0, false, &refusal), std::move(names)};
    if (!place.root.isOpen())
        return std::nullopt;
    const std::string real = place.root.realPath();
    refusal = real.empty() ? "its real path cannot be read" : problemOf(real);
    if (!refusal.empty())
        return std::nullopt;
    return place;
}

std::optional<ArchivePlace> placeOf(const SettingsStore& settings, const std::string& path, ArchiveFileName kind)
{
    std::string refusal;
    const std::string archive = settings.archiveDir(std::string());
    if (isUsableArchiveRoot(archive)) {
        if (auto names = shapedNames(path, archive, kind, 2)) {
            const auto problem = [&](const std::string& real) { return settings.archiveFolderProblem(real); };
            if (auto place = placeBelow(archive, false, std::move(*names), problem, refusal))
                return place;
        }
    }
    for (const ChannelEntry& channel : settings.channelList()) {
        // Judged, and warned about, only for a path that lies in it.
        if (channel.recordingPath.empty() || !namesBelowRoot(path, channel.recordingPath))
            continue;
        refusal = isUsableArchiveRoot(channel.recordingPath) ? settings.recordingPathProblem(channel.recordingPath)
                                                              : "a drive root would expose the whole volume";
        if (!refusal.empty()) {
            warnIgnoredRoot(channel, refusal);
            continue;
        }
        auto names = shapedNames(path, channel.recordingPath, kind, 1);
        if (!names)
            continue;
        const auto problem = [&](const std::string& real) { return settings.recordingPathProblem(real); };
        if (auto place = placeBelow(channel.recordingPath, true, std::move(*names), problem, refusal))
            return place;
        if (!refusal.empty())
            warnIgnoredRoot(channel, refusal);
    }
    return std::nullopt;
}

// The file of the same folder named `name`, read without following a link.
platform::ReadOnlyFile sibling(const ArchivePlace& place, const std::string& name)
{
    std::vector<std::string> names = place.names;
    names.back() = name;
    return platform::openFileBeneath(place.root, names);
}

} // namespace

platform::ReadOnlyFile ArchiveManager::openArchiveFile(const std::string& path, ArchiveFileName kind) const
{
    if (!settings || path.empty())
        return platform::ReadOnlyFile();
    const std::optional<ArchivePlace> place = placeOf(*settings, path, kind);
    return place ? platform::openFileBeneath(place->root, place->names) : platform::ReadOnlyFile();
}

bool ArchiveManager::isArchiveFile(const std::string& path, ArchiveFileName kind) const
{
    return openArchiveFile(path, kind).isOpen();
}

SegmentWaveform ArchiveManager::segmentWaveform(const std::string& segmentPath) const
{
    SegmentWaveform result;
    const std::optional<ArchivePlace> place =
        settings && !segmentPath.empty() ? placeOf(*settings, segmentPath, ArchiveFileName::Segment) : std::nullopt;
    if (!place || !platform::openFileBeneath(place->root, place->names).isOpen()) {
        result.outcome = SegmentWaveform::Outcome::Refused;
        return result;
    }
    // The side file to serve and the WAV it can be built from: the segment's own, else that
    // of the WAV segment of the same name (beside a video segment). Every one is opened below
    // the root, so a link planted in its place is never followed: it counts as absent.
    const std::string& name = place->names.back();
    const std::string ext = fileExtension(name);
    const std::string wavName = (ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1)) + ".wav";
    std::string sideName = waveformPathOf(name);
    result.sideFile = sibling(*place, sideName);
    platform::ReadOnlyFile source;
    if (!result.sideFile.isOpen() && ext == "wav") {
        source = sibling(*place, name);
    } else if (!result.sideFile.isOpen()) {
        sideName = waveformPathOf(wavName);
        result.sideFile = sibling(*place, sideName);
        if (!result.sideFile.isOpen())
            source = sibling(*place, wavName);
    }
    if (result.sideFile.isOpen()) {
        result.outcome = SegmentWaveform::Outcome::OnDisk;
        return result;
    }
    // Published into the very folder the WAV was read from, through its descriptor.
    const std::vector<std::string> folderNames(place->names.begin(), place->names.end() - 1);
    const platform::FolderBeneath folder = place->root.folder(folderNames);
    if (source.isOpen() && folder.isOpen()
        && WaveformGen::buildFromWav(source.readPath(), folder.pathOf(sideName), &result.points)) {
        result.outcome = SegmentWaveform::Outcome::Built;
        return result;
    }
    result.points.clear();
    return result;
}
