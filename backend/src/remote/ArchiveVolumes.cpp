/*
 * Groups the channels by the folder they record into, asks the file system about the volume under
 * each folder, and turns the answers into a plain reason why recording fails. archiveVolumes
 * builds that list; writeProblemOf looks a failing channel up in it, so the list must be made
 * first. withArchivePathsRelative works apart from both and cuts the same folders out of texts.
 */
#include "remote/ArchiveVolumes.h"

#include "core/SettingsStore.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace {

// Roots are compared as text, so one folder must have one spelling: "/srv/a//" becomes "/srv/a",
// while "/" and an empty path stay as they are.
std::string folderForm(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The volume of the folder, or of its nearest existing parent: a folder the first segment
// has not made yet lies on the volume it will be made on.
void askVolume(ArchiveVolume& volume)
{
    std::string at = volume.root;
    struct statvfs info {};
    // Each failed call drops the last part of the path: "/srv/a/b" leads to "/srv/a", "/srv" and
    // then "/". An empty path, or a relative one with no slash left, returns with `known` still
    // false.
    while (at.empty() || ::statvfs(at.c_str(), &info) != 0) {
        const auto slash = at.find_last_of('/');
        if (slash == std::string::npos || at == "/")
            return;
        at = slash == 0 ? std::string("/") : at.substr(0, slash);
    }
    volume.known = true;
    volume.readOnly = (info.f_flag & ST_RDONLY) != 0;
    // Widened first, so that the product is formed in 64 bits. f_bavail leaves out blocks reserved
    // for privileged processes.
    volume.freeBytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    volume.totalBytes = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
}

std::string problemOf(const ArchiveVolume& volume)
{
    // The first match wins. Without the test of `known`, a volume that gave no answer would count
    // as full, because its freeBytes is still 0.
    if (volume.known && volume.readOnly)
        return "the archive volume is read-only";
    if (volume.known && volume.freeBytes < kFullVolumeBytes)
        return "the archive volume is full";
    return volume.failing.empty() ? std::string() : std::string("the archive folder cannot be written");
}

} // namespace

std::vector<ArchiveVolume> archiveVolumes(const SettingsStore& settings,
                                          const std::map<std::string, ChannelStatus>& status)
{
    const std::string archive = folderForm(settings.archiveDir(std::string()));
    std::vector<ArchiveVolume> volumes(1);
    volumes[0].root = archive;
    // The reference points into the vector, so it holds only until the next call adds an entry.
    const auto volumeOf = [&](const std::string& root) -> ArchiveVolume& {
        for (ArchiveVolume& v : volumes)
            if (v.root == root)
                return v;
        ArchiveVolume& added = volumes.emplace_back();
        added.root = root;
        // The slash is part of the comparison: with the archive at "/srv/arc", "/srv/arc/ch1"
        // gives "ch1", but "/srv/arc2" gives no relative name.
        if (root.size() > archive.size() + 1 && root.compare(0, archive.size() + 1, archive + "/") == 0)
            added.folder = root.substr(archive.size() + 1);
        return added;
    };
    for (const ChannelEntry& channel : settings.channelList()) {
        const auto running = status.find(channel.id);
        // Taken before the running check, so the own folder of a stopped channel is listed too.
        ArchiveVolume& volume = channel.recordingPath.empty() ? volumes[0] : volumeOf(folderForm(channel.recordingPath));
        if (running == status.end())
            continue;
        volume.channels.push_back(channel.id);
        if (!running->second.writeError.empty())
            volume.failing.push_back(channel.id);
    }
    for (ArchiveVolume& volume : volumes) {
        askVolume(volume);
        volume.problem = problemOf(volume);
    }
    return volumes;
}

std::string writeProblemOf(const ChannelStatus& status, const std::vector<ArchiveVolume>& volumes)
{
    if (status.writeError.empty())
        return std::string();
    for (const ArchiveVolume& volume : volumes)
        if (std::find(volume.failing.begin(), volume.failing.end(), status.channelId) != volume.failing.end())
            return volume.problem;
    return "the archive folder cannot be written";
}

std::string withArchivePathsRelative(const std::string& text, const SettingsStore& settings)
{
    std::vector<std::string> roots{folderForm(settings.archiveDir(std::string()))};
    for (const ChannelEntry& channel : settings.channelList())
        if (!channel.recordingPath.empty())
            roots.push_back(folderForm(channel.recordingPath));
    // The longest first: a channel's folder inside the archive folder is named from itself.
    std::sort(roots.begin(), roots.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string shown = text;
    for (const std::string& root : roots) {
        if (root.empty() || root == "/")
            continue;
        // With the root "/srv/arc", "open /srv/arc/ch1/a.wav" becomes "open ch1/a.wav", while
        // "/srv/arc2/a.wav" is stepped over.
        for (auto at = shown.find(root); at != std::string::npos; at = shown.find(root, at)) {
            const std::size_t end = at + root.size();
            const bool named = end + 1 < shown.size() && std::string(" '\"),;:").find(shown[end + 1]) == std::string::npos;
            if (shown[end] == '/' && named) // (end < size: `named` needs a character after it)
                shown.erase(at, root.size() + 1);
            else
                at = end; // the folder itself (the setting the operator gave), or another one
        }
    }
    return shown;
}
