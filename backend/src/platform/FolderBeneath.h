#pragma once
#include "platform/ReadOnlyFile.h"

#include <string>
#include <vector>

namespace platform {

// A folder held open, so that what lies below it is looked up from the folder itself, one
// name at a time, and never again through a path whose folders someone may swap for links
// meanwhile. Owned by one thread; closed when destroyed.
class FolderBeneath {
public:
    // The folder `path` names, its own links followed (whoever set the path chose them);
    // closed when it is no folder.
    explicit FolderBeneath(const std::string& path);
    FolderBeneath() = default;

    bool isOpen() const { return fd.isOpen(); }
    // Where the folder lies now, every link resolved; empty when unknown.
    std::string realPath() const;
    // A path to a name in this very folder, for callers that take paths (this folder's own
    // /proc/self/fd entry and the name); valid while this object is open.
    std::string pathOf(const std::string& name) const;

    // The folder that `names` lead to from here, one folder per name, following no
    // symbolic link on the way; closed when a name is empty, ".", "..", holds a "/", or is
    // not a folder (a link included).
    FolderBeneath folder(const std::vector<std::string>& names) const;
    // The regular file `name` in this folder, opened for reading without following a link
    // and without waiting on a pipe; closed when it is anything else.
    ReadOnlyFile file(const std::string& name) const;

private:
    Descriptor fd;
};

// The regular file that `names` lead to from the open folder `root` (the file's own name
// last), opened once for reading with no symbolic link followed anywhere below the root, and
// its real path, read from the descriptor, checked to lie below the root's: the descriptor
// to serve from, or a closed file.
ReadOnlyFile openFileBeneath(const FolderBeneath& root, const std::vector<std::string>& names);

} // namespace platform
