// The mount table and the storage kinds the folder browser decides by.
#include "platform/MountPoints.h"

#include "kit/Prerequisite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::FileSystemKind;

// The match is on the exact spelling. "EXT4", the empty type and a made-up name are all expected
// as Kernel, so a type that the lookup does not know ends up with proc and sysfs, not with the
// local disks. The fuse names show why a prefix would not do: "fuseblk" is Local, while "fuse" and
// "fuse.sshfs" are Remote.
TEST(MountPointsTest, FileSystemKindTable)
{
    const std::vector<std::pair<std::string, FileSystemKind>> cases = {
        {"ext4", FileSystemKind::Local},      {"xfs", FileSystemKind::Local},       {"btrfs", FileSystemKind::Local},
        {"vfat", FileSystemKind::Local},      {"exfat", FileSystemKind::Local},     {"ntfs3", FileSystemKind::Local},
        {"iso9660", FileSystemKind::Local},   {"tmpfs", FileSystemKind::Local},     {"overlay", FileSystemKind::Local},
        {"fuseblk", FileSystemKind::Local},   {"zfs", FileSystemKind::Local},       {"squashfs", FileSystemKind::Local},
        {"nfs", FileSystemKind::Remote},      {"nfs4", FileSystemKind::Remote},     {"cifs", FileSystemKind::Remote},
        {"smb3", FileSystemKind::Remote},     {"9p", FileSystemKind::Remote},       {"ceph", FileSystemKind::Remote},
        {"fuse.sshfs", FileSystemKind::Remote}, {"fuse", FileSystemKind::Remote},
        {"proc", FileSystemKind::Kernel},     {"sysfs", FileSystemKind::Kernel},    {"devtmpfs", FileSystemKind::Kernel},
        {"devpts", FileSystemKind::Kernel},   {"cgroup2", FileSystemKind::Kernel},  {"mqueue", FileSystemKind::Kernel},
        {"autofs", FileSystemKind::Kernel},   {"EXT4", FileSystemKind::Kernel},     {"", FileSystemKind::Kernel},
        {"madeupfs", FileSystemKind::Kernel},
    };
    // The quotes in the message keep the empty type visible when its case fails.
    for (const auto& [type, kind] : cases)
        EXPECT_EQ(platform::fileSystemKind(type), kind) << "'" << type << "'";
}

TEST(MountPointsTest, ParsesMountInfoLines)
{
    // Nine lines go in and five mounts come out: the garbage line, the relative path, the line
    // with nothing after its "-" and the empty line are dropped without ending the parse. The type
    // is the first field after the lone "-", because the number of fields before it varies: none
    // for /proc, one for "/", two for the vfat line.
    const std::string text = "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
                             "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
                             "40 27 0:40 / /mnt/My\\040Music rw shared:5 master:2 - vfat /dev/sdb1 rw\n"
                             "41 27 0:41 /sub /srv/back\\134slash rw - nfs4 host:/x rw\n"
                             "garbage line\n"
                             "42 27 0:42 / relative rw - ext4 /dev/x rw\n"
                             "43 27 0:43 / /no/type rw -\n"
                             "\n"
                             "44 27 0:44 / /mnt/odd\\04 rw - fuse.sshfs me@host: rw\n";
    const std::vector<platform::MountPoint> mounts = platform::parseMountInfo(text);
    // An assertion that stops the test, since the lines below index up to mounts[4].
    ASSERT_EQ(mounts.size(), 5u);
    EXPECT_EQ(mounts[0].path, "/proc");
    EXPECT_EQ(mounts[0].type, "proc");
    EXPECT_EQ(mounts[1].path, "/");
    EXPECT_EQ(mounts[1].type, "ext4");
    // The escape is three octal digits: 040 is 32, a space, and 134 in the next mount is 92, a
    // backslash.
    EXPECT_EQ(mounts[2].path, "/mnt/My Music");
    EXPECT_EQ(mounts[2].type, "vfat");
    EXPECT_EQ(mounts[3].path, "/srv/back\\slash");
    EXPECT_EQ(mounts[3].type, "nfs4");
    EXPECT_EQ(mounts[4].path, "/mnt/odd\\04"); // a cut escape stays as it is
    EXPECT_EQ(mounts[4].type, "fuse.sshfs");
}

TEST(MountPointsTest, StorageKindFollowsTheMountsAPathSitsIn)
{
    // "/" comes after "/dev" on purpose: the deepest mount above a path counts, not the last one
    // listed. Order decides only between mounts on the same path, as with /data.
    const std::vector<platform::MountPoint> mounts = {
        {"/dev", "devtmpfs"},     {"/dev/shm", "tmpfs"}, {"/", "ext4"},
        {"/mnt/share", "cifs"},   {"/mnt/share/local", "ext4"},
        {"/data", "xfs"},         {"/data", "nfs"}, // mounted over: the later one holds the folder
        {"/run", "tmpfs"},        {"/sys", "sysfs"}, {"/sys/fs/cgroup", "tmpfs"},
    };
    // Every mount on the way up to "/" has a say, not just the nearest. tmpfs is Local below /run,
    // yet Kernel below /dev and /sys; ext4 at /mnt/share/local is Remote because it sits inside a
    // cifs mount.
    const std::vector<std::pair<std::string, FileSystemKind>> cases = {
        {"/", FileSystemKind::Local},
        {"/home/user", FileSystemKind::Local},
        {"/run/lock", FileSystemKind::Local},
        {"/dev", FileSystemKind::Kernel},
        {"/dev/shm", FileSystemKind::Kernel},
        {"/dev/shm/x", FileSystemKind::Kernel},
        {"/devices", FileSystemKind::Local}, // not below /dev
        {"/sys/fs/cgroup/cpu", FileSystemKind::Kernel},
        {"/mnt/share/x", FileSystemKind::Remote},
        {"/mnt/share/local/x", FileSystemKind::Remote},
        {"/data/x", FileSystemKind::Remote},
    };
    for (const auto& [path, kind] : cases)
        EXPECT_EQ(platform::storageKindOf(mounts, path), kind) << path;

    // Without a mount to judge by, the answer is Kernel, the same as for an unknown type.
    EXPECT_EQ(platform::storageKindOf({}, "/"), FileSystemKind::Kernel);
    EXPECT_EQ(platform::storageKindOf({{"/mnt", "ext4"}}, "/mnt/x"), FileSystemKind::Kernel); // nothing holds "/"
    const platform::MountPoint* holder = platform::mountHolding(mounts, "/data/x");
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->type, "nfs");
}

TEST(MountPointsTest, ThisMachinesTableHoldsTheRoot)
{
    // An empty list has to stop here: storageKindOf gives Kernel for an empty table, so the /proc
    // check below would pass without having looked at a single mount.
    const std::vector<platform::MountPoint> mounts = platform::readMountPoints();
    if (mounts.empty())
        KIT_MISSING_PREREQUISITE("/proc/self/mountinfo cannot be read here");
    EXPECT_NE(platform::mountHolding(mounts, "/"), nullptr);
    EXPECT_EQ(platform::storageKindOf(mounts, "/proc"), FileSystemKind::Kernel);
}

} // namespace
