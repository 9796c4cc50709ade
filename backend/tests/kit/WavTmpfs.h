#pragma once
#include <cstdint>
#include <functional>
#include <string>

// Runs a test body in a child process that has a private mount namespace with a
// small tmpfs mounted at `mountPoint` (an existing folder), so the test can fill a real
// file system, or meet a read-only one, without touching the machine's mounts. Needs root
// (CAP_SYS_ADMIN). The mount vanishes with the child, so `body` leaves what the parent
// should check outside the mount point, and returns a text report.
struct WavTmpfsResult {
    std::string skipReason;   // not empty: the namespace or the mount was not permitted
    std::string report;       // what `body` returned
    bool crashed = false;     // the child died or threw; `report` then says what is known
};

// `options` are tmpfs mount options, e.g. "size=256k"; `readOnly` mounts it read-only.
WavTmpfsResult runWithTmpfs(const std::string& mountPoint, const std::string& options, bool readOnly,
                            const std::function<std::string()>& body);

// Leaves `room` bytes free on the volume of `folder` (as this process counts them) by growing
// or cutting the file `filler`. A cut is one truncate: on the way from full to `room` the
// volume never has more room, as a remove and a new fill would give it for as long as the
// fill takes, which a busy machine makes long enough for a writer to use.
void fillVolumeLeaving(const std::string& filler, const std::string& folder, std::uint64_t room);
