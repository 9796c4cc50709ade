#pragma once
#include <cstdint>
#include <string>
#include <vector>

// What moving one channel's date folders up from its old per-channel sub-folder did.
struct MigrationResult {
    std::uint32_t moved = 0;   // date entries moved up
    std::uint32_t skipped = 0; // date entries left: the target existed or the move failed
    std::uint32_t nonDate = 0; // other entries, left where they were
    bool oldFolderRemoved = false;
    bool oldFolderAbsent = true; // nothing to migrate
    std::vector<std::string> messages; // one per problem, in the order they happened
};

// Moves every entry named YYYY-MM-DD (digits; month and day unchecked) from
// <recordingPath>/<folderName> into <recordingPath>, never replacing anything that exists
// there, and removes the old folder when it ends up empty. Never throws.
MigrationResult moveDateFolders(const std::string& recordingPath, const std::string& folderName);
