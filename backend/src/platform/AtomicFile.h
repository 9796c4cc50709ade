#pragma once
#include <string>
#include <sys/types.h>

namespace platform {

enum class AtomicWriteResult {
    Ok,
    CannotOpenTemp,   // "<path>.tmp" could not be created
    Failed            // folder creation, write, flush, close or rename failed
};

// Replaces `path` with `data`: writes a fresh "<path>.tmp" (created with `mode`; an old file or
// link of that name is removed first, never written through), flushes it to the
// disk, renames it over `path` and flushes the folder, so a power loss leaves either the old
// or the new content, never a truncated file. Creates missing parent folders. On failure the
// old file is untouched, the temporary file is removed and `error` says why.
AtomicWriteResult writeFileAtomically(const std::string& path, const std::string& data, mode_t mode,
                                      std::string* error);

// Creates `dir` and its missing parents (mode 0755). False with `error` on failure.
bool makeDirectories(const std::string& dir, std::string* error);

} // namespace platform
