#pragma once
#include "platform/ReadOnlyFile.h"

#include <string>
#include <sys/types.h>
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

    // The folder `path` names with its last `beneath` folders opened one at a time without
    // following a link (an archive's channel and date folders, which others may own); the
    // part before them as the path names it. With `create`, missing folders are made (0755
    // less the umask). Closed on failure, with `error` in words (a link says so).
    static FolderBeneath open(const std::string& path, std::size_t beneath, bool create, std::string* error);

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
    // and without waiting on a pipe; closed when it is anything else, has more than one link
    // (a hard link can make another user's file appear here) or belongs to another user
    // than this process's.
    ReadOnlyFile file(const std::string& name) const;

    // The write side, every name looked up in this folder and no link followed.
    // The folder `name` here, made when missing with `create`; a link is refused.
    FolderBeneath child(const std::string& name, bool create, std::string* error) const;
    // A new regular file (read and write), never an existing name or a link: O_EXCL.
    Descriptor createFile(const std::string& name, mode_t mode, std::string* error) const;
    // An existing regular file with a single link, opened for reading and writing.
    Descriptor openForWriting(const std::string& name, std::string* error) const;
    // Removes the name itself (a file, or a link: never what it points to).
    bool removeFile(const std::string& name) const;
    // Removes the folder `name` and all it holds, descending into no link; false with
    // `error` when something stayed.
    bool removeTree(const std::string& name, std::string* error) const;
    // The names in this folder that are folders themselves (no link among them).
    std::vector<std::string> folderNames() const;
    // Every name in this folder, sorted.
    std::vector<std::string> names() const;
    // Moves the entry `name` (a link moves as the link) to `target` in `to`, a folder on the
    // same file system; never replaces anything there, an empty folder or a link included
    // (`error` then says "exists").
    bool moveTo(const std::string& name, const FolderBeneath& to, const std::string& target, std::string* error) const;
    // Removes the folder `name` only when it is empty (and no link).
    bool removeEmptyFolder(const std::string& name, std::string* error) const;
    // The open descriptor, for fstat and the like; -1 when closed.
    int descriptor() const { return fd.get(); }

private:
    Descriptor fd;
};

// The regular file that `names` lead to from the open folder `root` (the file's own name
// last), opened once for reading with no symbolic link followed anywhere below the root, and
// its real path, read from the descriptor, checked to lie below the root's: the descriptor
// to serve from, or a closed file (see `file` for the files refused).
ReadOnlyFile openFileBeneath(const FolderBeneath& root, const std::vector<std::string>& names);

} // namespace platform
