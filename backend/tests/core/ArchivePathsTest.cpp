// Which folders may serve as archive roots and which folders lie in a root, by their text.
#include "core/ArchivePaths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>

namespace {

// Runs the test from another current folder and goes back afterwards.
class ScopedCurrentFolder {
public:
    // Notes the old folder before moving. If getcwd fails, previous stays empty and the destructor
    // makes no attempt to go back.
    explicit ScopedCurrentFolder(const char* folder)
    {
        char buf[PATH_MAX];
        if (::getcwd(buf, sizeof buf))
            previous = buf;
        ok = ::chdir(folder) == 0;
    }
    // Reports with ADD_FAILURE because gtest's ASSERT macros cannot be used in a destructor. A
    // failed return matters beyond this test, since later ones in the process would resolve
    // relative paths from the wrong folder.
    ~ScopedCurrentFolder()
    {
        if (!previous.empty() && ::chdir(previous.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << previous;
    }
    // Tests assert this first, because after a failed chdir their relative paths would be judged
    // from some other folder.
    bool ok = false;

private:
    std::string previous;
};

TEST(ArchivePathsTest, AUsableRootLiesAtLeastOneFolderBelowTheFileSystemRoot)
{
    // Each path counts by what remains once "." and ".." are worked out: "/srv/archive/../../"
    // climbs back to "/" and is refused, while "/a/b/.." leaves "/a" and passes. A ".." at the top
    // stays at the top, so "/.." is "/" as well.
    const std::pair<const char*, bool> cases[] = {
        {"", false},           {"/", false},         {"//", false},         {"///", false},
        {"/.", false},         {"/..", false},       {"/srv/..", false},    {"/srv/../.", false},
        {"/srv/archive/../../", false},              {"/srv", true},        {"/srv/", true},
        {"/srv/archive", true}, {"//srv", true},     {"/srv/./archive/..", true},
        {"/ ", true}, // a folder named " "
        {"/a/..", false},      {"/./a/../", false},  {"/data", true},       {"/data/", true},
        {"/a/b/..", true},
        {"relative", true},    {".", true}, // relative to the working folder, which lies below "/"
    };
    for (const auto& [path, usable] : cases)
        EXPECT_EQ(isUsableArchiveRoot(path), usable) << "'" << path << "'";
}

TEST(ArchivePathsTest, RelativeRootsAreJudgedFromTheCurrentFolder)
{
    {
        // Each block has its own scope, so the first object has returned to the old folder before
        // the second one moves away.
        ScopedCurrentFolder at("/");
        ASSERT_TRUE(at.ok);
        EXPECT_FALSE(isUsableArchiveRoot("."));
        // From "/" this reads as "/srv/..", which is "/" again.
        EXPECT_FALSE(isUsableArchiveRoot("srv/.."));
        EXPECT_TRUE(isUsableArchiveRoot("srv"));
        EXPECT_EQ(absoluteFolderForm("srv/archive"), "/srv/archive/");
    }
    {
        ScopedCurrentFolder at("/tmp");
        ASSERT_TRUE(at.ok);
        EXPECT_TRUE(isUsableArchiveRoot("."));
        // One step up from "/tmp" is "/", so the same kind of relative path that passes in a
        // deeper folder fails here.
        EXPECT_FALSE(isUsableArchiveRoot(".."));
    }
}

TEST(ArchivePathsTest, FolderFormIsAbsoluteNormalAndEndsInOneSlash)
{
    EXPECT_EQ(absoluteFolderForm("/srv//rec/"), "/srv/rec/");
    EXPECT_EQ(absoluteFolderForm("/srv/rec/./ch1/../ch2"), "/srv/rec/ch2/");
    // The root already ends in its slash and must not become "//".
    EXPECT_EQ(absoluteFolderForm("/"), "/");
    // Empty stays empty and is not taken as the current folder, which an unset path would
    // otherwise silently mean.
    EXPECT_EQ(absoluteFolderForm(""), "");
}

// The closing slash of the folder form is what makes a prefix comparison sound: "/srv/recx/" does
// not begin with "/srv/rec/", though "/srv/recx" does begin with "/srv/rec". A root is inside
// itself, as both forms are equal. An empty path or root has to be answered with false separately,
// because an empty prefix would match everything.
TEST(ArchivePathsTest, InsideRootComparesFolderFormsByteForByte)
{
    struct Case {
        const char* path;
        const char* root;
        bool inside;
    };
    const Case cases[] = {
        {"/srv/rec/ch1", "/srv/rec", true},
        {"/srv/rec", "/srv/rec", true},
        {"/srv/rec/", "/srv/rec", true},
        {"/srv/rec", "/srv/rec/", true},
        {"/srv/rec/./ch1/", "/srv//rec", true},
        {"/srv/recx", "/srv/rec", false},       // a sibling that shares the prefix
        {"/srv/Rec/ch1", "/srv/rec", false},    // names differ in case
        {"/srv/rec\\ch1", "/srv/rec", false},   // "rec\ch1" is a sibling, not a child
        {"/srv/rec/../other", "/srv/rec", false},
        {"/srv", "/srv/rec", false},
        {"/srv/rec/ch1", "/", true},
        {"", "/srv", false},
        {"/srv", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isInsideRoot(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

TEST(ArchivePathsTest, RecordingFoldersStayOutOfSystemFoldersAndTheDataFolder)
{
    const std::string data = "/var/lib/Kelvanto/Vexmora/Logger";
    // Messages quote the folder as typed but name the place in its normal form, so "/etc/" is
    // reported as the system folder /etc. Relative paths are turned down before they are resolved,
    // and an empty folder brings no message. System names count only at the top level, which lets
    // "/srv/etc" pass. The data folder is guarded in both directions: "/var" is refused for
    // holding it, its "archive" subfolder for lying in it.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"/srv/recordings", ""},
        {"/var/lib/Kelvanto/Vexmora/Logger-old", ""}, // shares the data folder's prefix only
        {"/srv/etc", ""},
        {"/librarian", "'/librarian' is the system folder /librarian"}, // every /lib* name counts
        {"123", "'123' is not an absolute path"},
        {"rec/../x", "'rec/../x' is not an absolute path"},
        {"/", "'/' is the root of the file system"},
        {"//", "'//' is the root of the file system"},
        {"/srv/..", "'/srv/..' is the root of the file system"},
        {"/etc", "'/etc' is the system folder /etc"},
        {"/etc/", "'/etc/' is the system folder /etc"},
        {"/etc/vexmora/never-made", "'/etc/vexmora/never-made' lies in the system folder /etc"},
        {"/srv/../etc/x", "'/srv/../etc/x' lies in the system folder /etc"},
        {"/proc", "'/proc' is the system folder /proc"},
        {"/sys/x", "'/sys/x' lies in the system folder /sys"},
        {"/dev", "'/dev' is the system folder /dev"},
        {"/boot/x", "'/boot/x' lies in the system folder /boot"},
        {"/usr/local/rec", "'/usr/local/rec' lies in the system folder /usr"},
        {"/bin", "'/bin' is the system folder /bin"},
        {"/sbin", "'/sbin' is the system folder /sbin"},
        {"/lib64/x", "'/lib64/x' lies in the system folder /lib64"},
        {"/root/recordings", "'/root/recordings' lies in the system folder /root"},
        {"/var/lib/Kelvanto/Vexmora/Logger", "'/var/lib/Kelvanto/Vexmora/Logger' is the program's data folder"},
        {"/var/lib/Kelvanto/Vexmora/Logger/archive",
         "'/var/lib/Kelvanto/Vexmora/Logger/archive' lies in the program's data folder "
         "/var/lib/Kelvanto/Vexmora/Logger"},
        {"/var/lib", "'/var/lib' holds the program's data folder /var/lib/Kelvanto/Vexmora/Logger"},
        {"/var", "'/var' holds the program's data folder /var/lib/Kelvanto/Vexmora/Logger"},
    };
    for (const auto& [folder, problem] : cases)
        EXPECT_EQ(recordingFolderProblem(folder, data), problem) << "'" << folder << "'";
}

} // namespace
