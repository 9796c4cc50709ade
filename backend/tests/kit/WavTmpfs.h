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

// Fills the volume of `folder` with the file `filler` until `room` bytes are left free (as
// this process counts them).
void fillVolumeLeaving(const std::string& filler, const std::string& folder, std::uint64_t room);
