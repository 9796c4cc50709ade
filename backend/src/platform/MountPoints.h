#pragma once
#include <string>
#include <vector>

namespace platform {

// What kind of storage a mounted file system is, by its type name.
enum class FileSystemKind {
    Local,  // disks, optical media, RAM disks, union and image file systems of this machine
    Remote, // network shares and network-backed FUSE file systems
    Kernel, // the kernel's own views (proc, sysfs, cgroup, devpts, ...) and any unknown type
};

// One line of the kernel's mount table.
struct MountPoint {
    std::string path; // the mount point, escapes decoded
    std::string type; // the file-system type, with its FUSE subtype ("fuse.sshfs")
};

// Local for ext2-4, xfs, btrfs, f2fs, zfs, vfat, exfat, ntfs, iso9660, udf, squashfs, tmpfs,
// ramfs, overlay and fuseblk; Remote for nfs, cifs, smb, ceph, afs, 9p, gluster, lustre and every
// other FUSE type; Kernel for the rest, unknown names included.
FileSystemKind fileSystemKind(const std::string& type);

// The mount table of /proc/self/mountinfo as text, in the kernel's order (later lines mount
// over earlier ones). Lines that cannot be read are skipped.
std::vector<MountPoint> parseMountInfo(const std::string& text);

// This process's mount table; empty when /proc/self/mountinfo cannot be read.
std::vector<MountPoint> readMountPoints();

// The mount that holds `realPath` (an absolute path with every link resolved): the last
// entry whose mount point is the path or one of its folders. Null when none is.
const MountPoint* mountHolding(const std::vector<MountPoint>& mounts, const std::string& realPath);

// The kind of storage that holds `realPath`: Local only when the mount holding it and every
// mount below which that one sits are Local, so a RAM disk mounted inside a kernel view
// (/dev/shm, /sys/fs/cgroup) counts as the kernel's. Kernel when no mount holds the path.
FileSystemKind storageKindOf(const std::vector<MountPoint>& mounts, const std::string& realPath);

} // namespace platform
