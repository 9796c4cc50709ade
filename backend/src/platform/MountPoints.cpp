/*
 * Reads the kernel's mount table into a list and answers from it which mount holds a path and what
 * kind of storage that is. The type name decides the kind of a single mount; storageKindOf then
 * climbs from mount to enclosing mount. The lookups return pointers into the caller's list, so
 * that list must outlive them and stay unchanged.
 */
#include "platform/MountPoints.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string_view>

namespace platform {

namespace {

constexpr std::array<std::string_view, 18> kLocalTypes = {
    "ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "zfs", "vfat", "exfat",
    "ntfs", "ntfs3", "iso9660", "udf", "squashfs", "tmpfs", "ramfs", "overlay", "fuseblk",
};

constexpr std::array<std::string_view, 10> kRemoteTypes = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "afs", "9p", "glusterfs", "lustre",
};

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
bool isOctalDigit(char c)
{
    return c >= '0' && c <= '7';
}

std::string decodeOctalEscapes(const std::string& field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash without three octal digits after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && isOctalDigit(field[i + 1]) && isOctalDigit(field[i + 2])
            && isOctalDigit(field[i + 3])) {
            // Each digit gives three bits: \040 is (0 << 6) | (4 << 3) | 0 = 32, a space.
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

bool contains(std::string_view type, const auto& table)
{
    return std::find(table.begin(), table.end(), type) != table.end();
}

} // namespace

FileSystemKind fileSystemKind(const std::string& type)
{
    if (contains(type, kLocalTypes))
        return FileSystemKind::Local;
    // "fuseblk" was already matched as local, and the dot in the prefix keeps other names that
    // merely begin with "fuse" out of this test.
    if (contains(type, kRemoteTypes) || type == "fuse" || type.rfind("fuse.", 0) == 0)
        return FileSystemKind::Remote;
    return FileSystemKind::Kernel;
}

std::vector<MountPoint> parseMountInfo(const std::string& text)
{
    // id parent major:minor root mount-point options [optional fields...] - type source options
    std::vector<MountPoint> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;)
            f.push_back(field);
        // The number of optional fields varies, so the type is found from the dash and not by a
        // fixed index.
        const auto dash = std::find(f.begin(), f.end(), "-");
        // Six fixed fields come first, so the dash is at index 6 or later, and at least the type
        // must follow it.
        if (f.size() < 5 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 2)
            continue;
        MountPoint mount;
        mount.path = decodeOctalEscapes(f[4]);
        mount.type = *(dash + 1);
        if (mount.path.empty() || mount.path[0] != '/')
            continue;
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

std::vector<MountPoint> readMountPoints()
{
    std::ifstream in("/proc/self/mountinfo");
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parseMountInfo(text.str());
}

const MountPoint* mountHolding(const std::vector<MountPoint>& mounts, const std::string& realPath)
{
    const MountPoint* holder = nullptr;
    size_t longest = 0;
    for (const MountPoint& mount : mounts) {
        const std::string& m = mount.path;
        // The next character must be a slash, or "/data" would seem to hold "/data2". The root is
        // tested apart, because its own slash is already the separator.
        const bool below = m == "/"
            || (realPath.compare(0, m.size(), m) == 0 && (realPath.size() == m.size() || realPath[m.size()] == '/'));
        // The longer mount point is nearer; of equal ones the later mounts over the earlier.
        if (below && m.size() >= longest) {
            holder = &mount;
            longest = m.size();
        }
    }
    return holder;
}

// A remote or kernel mount decides at once, while a local one passes the question to the mount
// around it. For a tmpfs on /dev/shm the next path is /dev, and a devtmpfs there gives Kernel.
// Each round shortens the path, so the loop ends at the root at the latest.
FileSystemKind storageKindOf(const std::vector<MountPoint>& mounts, const std::string& realPath)
{
    std::string path = realPath;
    while (const MountPoint* mount = mountHolding(mounts, path)) {
        const FileSystemKind kind = fileSystemKind(mount->type);
        if (kind != FileSystemKind::Local || mount->path == "/")
            return kind;
        // The folder the mount point sits in belongs to the mount below it.
        const size_t slash = mount->path.find_last_of('/');
        path = slash == 0 ? std::string("/") : mount->path.substr(0, slash);
    }
    return FileSystemKind::Kernel;
}

} // namespace platform
