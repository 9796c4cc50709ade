#pragma once
#include <optional>
#include <string>
#include <vector>

// Path rules of the archive on a POSIX file system. Paths are compared byte for byte: names
// differ in case, and "\" is an ordinary byte of a name.

// A folder that may serve as an archive root, of the archive folder or of a channel: "/" is
// the only root of the file system, so a usable root lies at least one folder below it
// (judged on its absolute form, "." and ".." resolved by their text). Empty is not usable.
// Never throws; the web port's containment checks use it as well.
bool isUsableArchiveRoot(const std::string& path);

// Whether the path names a folder, links followed; a missing path or any error gives false.
bool isFolder(const std::string& path);

// The absolute form of a path with "." and ".." resolved by their text and exactly one "/"
// at its end ("/" for the root itself); empty when it cannot be made absolute.
std::string absoluteFolderForm(const std::string& path);

// Whether a folder is the root or lies below it, judged by the text of both absolute folder
// forms (links are not followed). Any error gives false.
bool isInsideRoot(const std::string& path, const std::string& root);

// Whether `path` names an existing regular file below `root`: refused for a ".." segment or a
// NUL byte (no name holds one; the system calls would stop at it), then tested by the text
// of the absolute paths and again by their real paths (every link resolved), byte for byte.
// The root itself and folders are never inside.
bool isRealPathInsideRoot(const std::string& path, const std::string& root);

// The real path of a folder (every link resolved) with exactly one "/" at its end; empty
// when it cannot be resolved. Never throws.
std::string realFolderForm(const std::string& path);
// Whether `path` resolves (every link followed) to a place that is not strictly below
// `realFolder` (a realFolderForm), byte for byte; false for a path that cannot be resolved,
// which its reader meets as it is. Never throws.
bool realPathLeaves(const std::string& path, const std::string& realFolder);

// The names that lead from `root` to `path` (the last one the path's own), by the text of
// both absolute paths; nothing when the path is not strictly below the root, holds a ".."
// segment or a NUL byte. Reads nothing from the disk.
std::optional<std::vector<std::string>> namesBelowRoot(const std::string& path, const std::string& root);

// Why a folder may not hold recordings, in words; empty when it may (an empty text, which
// stands for the archive folder, may). Refused: a relative path; the root of the file system; a system folder
// (/etc, /proc, /sys, /dev, /boot, /usr, /bin, /sbin, /lib and its kin, /root) or a folder
// in one; `dataFolder` (the program's settings, keys and password), a folder in it or one
// that holds it. Judged on the absolute form and again on the real path of the part that
// exists, so a link cannot lead into one. Never throws.
std::string recordingFolderProblem(const std::string& folder, const std::string& dataFolder);
