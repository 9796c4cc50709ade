#pragma once
#include "engine/ChannelStatus.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class SettingsStore;

// The archive's folders as the screens see them: the archive folder and each folder a
// channel records into of its own, with the free space of the volume that holds it and,
// when it cannot take recordings, why in plain words. A folder is named relative to the
// archive folder (the archive folder itself by the empty text), never by a path of the
// server. Pure over the settings, the channels' status and the file system; any thread.
struct ArchiveVolume {
    std::string root;   // the folder's path, for the server's own use; never shown
    std::string folder; // relative to the archive folder; empty: the archive folder, or one outside it
    std::vector<std::string> channels; // the running channels that record into it
    std::vector<std::string> failing;  // of those, the ones whose segments are not written
    bool known = false;                // the volume could be asked
    bool readOnly = false;
    std::uint64_t freeBytes = 0;
    std::uint64_t totalBytes = 0;
    // "the archive volume is full", "... is read-only", "the archive folder cannot be
    // written"; empty while it can take recordings.
    std::string problem;
};

// Below this much room a volume counts as full.
constexpr std::uint64_t kFullVolumeBytes = 1024 * 1024;

std::vector<ArchiveVolume> archiveVolumes(const SettingsStore& settings,
                                          const std::map<std::string, ChannelStatus>& status);

// Why a channel's recording writes nothing, in the words of its volume's problem ("the
// archive folder cannot be written" when the volume itself looks well); empty while its
// segments are written.
std::string writeProblemOf(const ChannelStatus& status, const std::vector<ArchiveVolume>& volumes);

// The text with every path inside an archive folder (the archive folder's, or a channel's own)
// made relative to that folder: what the engine says of a file is shown to the screens
// without a path of the server. The folder itself stays named as the settings give it.
std::string withArchivePathsRelative(const std::string& text, const SettingsStore& settings);
