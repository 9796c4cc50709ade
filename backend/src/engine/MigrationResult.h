#pragma once
#include <cstdint>
#include <string>
#include <vector>

// What moving one channel's date folders out of an old folder of it did.
struct MigrationResult {
    std::uint32_t moved = 0;   // date entries moved
    std::uint32_t skipped = 0; // date entries left: the target existed or the move failed
    std::uint32_t nonDate = 0; // other entries, left where they were
    bool oldFolderRemoved = false;
    bool oldFolderAbsent = true; // nothing to migrate
    std::vector<std::string> messages; // one per problem, in the order they happened
};

// Moves every entry named YYYY-MM-DD (digits; month and day unchecked) from
// <parentPath>/<folderName> into <parentPath> (or, with `intoName`, into the folder of that
// name beside the old one, made when missing), never replacing anything that exists there,
// and removes the old folder when it ends up empty. An old folder that is a symbolic link
// is left as it is, with a message (and counts as absent). Never throws.
MigrationResult moveDateFolders(const std::string& parentPath, const std::string& folderName,
                                const std::string& intoName = std::string());
