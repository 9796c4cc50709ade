// Files opened beneath a folder held open: a link anywhere on the way, a name that climbs out,
// or anything but a regular file at the end gives no file, and what is opened is read from
// its descriptor whatever happens to its name afterwards.
#include "platform/FolderBeneath.h"

#include "kit/Prerequisite.h"
#include "kit/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string contentOf(const platform::ReadOnlyFile& file)
{
    std::string bytes(static_cast<size_t>(file.size()), '\0');
    bytes.resize(file.readAt(0, bytes.data(), bytes.size()));
    return bytes;
}

TEST(FolderBeneathTest, OnlyARegularFileReachedWithoutALinkIsOpened)
{
    kit::TempDir tmp;
    tmp.write("root/day/10-00-00.wav", "own");
    tmp.write("outside/secret", "secret");
    tmp.write("outside/day/10-00-00.wav", "secret");
    fs::create_symlink(tmp / "outside/secret", tmp / "root/day/link.wav");
    fs::create_symlink("10-00-00.wav", tmp / "root/day/inner-link.wav");
    fs::create_symlink(tmp / "outside/day", tmp / "root/linked-day");
    fs::create_symlink(tmp / "outside", tmp / "root/linked-root");
    ASSERT_EQ(::mkfifo((tmp / "root/day/pipe.wav").c_str(), 0600), 0);
    fs::create_directories(tmp / "root/day/folder.wav");
    // The root is named through a link: the operator's choice, followed.
    fs::create_symlink(tmp / "root", tmp / "root-link");

    const struct {
        std::vector<std::string> names;
        bool opened;
    } cases[] = {
        {{"day", "10-00-00.wav"}, true},
        {{"day", "link.wav"}, false},           // a link to a file outside
        {{"day", "inner-link.wav"}, false},     // a link that stays inside is no file either
        {{"linked-day", "10-00-00.wav"}, false}, // a folder that is a link
        {{"linked-root", "day", "10-00-00.wav"}, false},
        {{"day", "pipe.wav"}, false}, // and the open does not wait for a writer
        {{"day", "folder.wav"}, false},
        {{"day", "missing.wav"}, false},
        {{"..", "outside", "secret"}, false},
        {{"day", "..", "day", "10-00-00.wav"}, false},
        {{".", "day", "10-00-00.wav"}, false},
        {{"day/10-00-00.wav"}, false},
        {{"", "day", "10-00-00.wav"}, false},
        {{}, false},
    };
    for (const std::string& root : {tmp / "root", tmp / "root-link"}) {
        const platform::FolderBeneath folder(root);
        ASSERT_TRUE(folder.isOpen()) << root;
        EXPECT_EQ(folder.realPath(), fs::canonical(tmp / "root").string());
        for (const auto& c : cases) {
            std::string shown;
            for (const std::string& n : c.names)
                shown += "/" + n;
            const platform::ReadOnlyFile file = platform::openFileBeneath(folder, c.names);
            EXPECT_EQ(file.isOpen(), c.opened) << root << shown;
            if (file.isOpen()) {
                EXPECT_EQ(contentOf(file), "own") << shown;
            }
        }
    }
    EXPECT_FALSE(platform::FolderBeneath(tmp / "root/day/10-00-00.wav").isOpen()) << "a file is no folder";
    EXPECT_FALSE(platform::FolderBeneath(tmp / "missing").isOpen());
}

TEST(FolderBeneathTest, AnOpenedFileIsReadFromItsDescriptorWhateverBecomesOfItsName)
{
    kit::TempDir tmp;
    tmp.write("root/day/10-00-00.wav", "own bytes");
    tmp.write("outside/secret", "secret");
    const platform::FolderBeneath root(tmp / "root");
    const platform::ReadOnlyFile file = platform::openFileBeneath(root, {"day", "10-00-00.wav"});
    ASSERT_TRUE(file.isOpen());
    EXPECT_EQ(file.realPath(), fs::canonical(tmp / "root/day/10-00-00.wav").string());

    // The name becomes a link to a secret, and the folder moves away.
    fs::rename(tmp / "root/day/10-00-00.wav", tmp / "root/day/old.wav");
    fs::create_symlink(tmp / "outside/secret", tmp / "root/day/10-00-00.wav");
    fs::rename(tmp / "root/day", tmp / "root/moved");
    EXPECT_EQ(contentOf(file), "own bytes");
    EXPECT_EQ(contentOf(platform::ReadOnlyFile(file.readPath())), "own bytes") << "its name in /proc is the file";
    EXPECT_EQ(file.size(), 9u);

    // A folder held open still leads to what lies in it now, by that folder's own name.
    fs::create_directories(tmp / "root/day2");
    const platform::FolderBeneath day = root.folder({"day2"});
    ASSERT_TRUE(day.isOpen());
    fs::rename(tmp / "root/day2", tmp / "root/day3");
    kit::writeFile(tmp / "root/day3/new.wav", "new");
    EXPECT_EQ(contentOf(platform::ReadOnlyFile(day.pathOf("new.wav"))), "new");
}

} // namespace

namespace {

// The write side: every create, open for writing and removal stays in the folder held open,
// and a link planted in place of a folder or a file is refused, never written or deleted
// through.
TEST(FolderBeneathTest, NothingIsCreatedWrittenOrRemovedWhereALinkLeads)
{
    kit::TempDir tmp;
    tmp.write("outside/day/10-00-00.wav", "secret");
    tmp.write("outside/keep", "secret");
    tmp.write("archive/ch/own/10-00-00.wav", "own");
    fs::create_symlink(tmp / "outside", tmp / "archive/linked-channel");
    fs::create_symlink(tmp / "outside/day", tmp / "archive/ch/linked-day");
    fs::create_symlink(tmp / "outside/keep", tmp / "archive/ch/own/linked.wav");
    fs::create_hard_link(tmp / "outside/keep", tmp / "archive/ch/own/hard.wav");

    std::string error;
    // The channel folder and the date folder beneath the archive folder, made or opened.
    EXPECT_TRUE(platform::FolderBeneath::open(tmp / "archive/ch/new-day", 2, true, &error).isOpen()) << error;
    EXPECT_TRUE(fs::is_directory(tmp / "archive/ch/new-day"));
    for (const std::string& refused : {tmp / "archive/linked-channel/day", tmp / "archive/linked-channel/2026-01-01",
                                       tmp / "archive/ch/linked-day"}) {
        error.clear();
        EXPECT_FALSE(platform::FolderBeneath::open(refused, 2, true, &error).isOpen()) << refused;
        EXPECT_NE(error.find("is a symbolic link"), std::string::npos) << error;
    }
    EXPECT_FALSE(fs::exists(tmp / "outside/2026-01-01")) << "nothing made where the link leads";

    const platform::FolderBeneath own = platform::FolderBeneath::open(tmp / "archive/ch/own", 2, false, &error);
    ASSERT_TRUE(own.isOpen()) << error;
    EXPECT_FALSE(own.createFile("linked.wav", 0644, &error).isOpen());
    EXPECT_FALSE(own.openForWriting("linked.wav", &error).isOpen()) << "a link";
    EXPECT_FALSE(own.openForWriting("hard.wav", &error).isOpen()) << "a file with another link";
    EXPECT_FALSE(own.file("hard.wav").isOpen()) << "not served either";
    EXPECT_TRUE(own.openForWriting("10-00-00.wav", &error).isOpen()) << error;
    EXPECT_TRUE(own.createFile("11-00-00.wav", 0644, &error).isOpen()) << error;
    EXPECT_FALSE(own.createFile("11-00-00.wav", 0644, &error).isOpen()) << "never an existing file";

    // Removing the channel folder's tree removes the links themselves, nothing they lead to.
    const platform::FolderBeneath archive = platform::FolderBeneath::open(tmp / "archive", 0, false, &error);
    EXPECT_EQ(archive.folderNames(), std::vector<std::string>({"ch"})) << "a link is no folder";
    EXPECT_FALSE(archive.removeTree("linked-channel", &error));
    EXPECT_TRUE(archive.removeTree("ch", &error)) << error;
    EXPECT_FALSE(fs::exists(tmp / "archive/ch"));
    EXPECT_EQ(kit::readFile(tmp / "outside/keep"), "secret");
    EXPECT_EQ(kit::readFile(tmp / "outside/day/10-00-00.wav"), "secret");
}

// A file another user owns, even one reached without a link, is not served: whoever owns the
// folder could have put it there.
TEST(FolderBeneathTest, AFileOfAnotherUserIsNotServed)
{
    if (::geteuid() != 0)
        KIT_MISSING_PREREQUISITE("root, to give a file to another user");
    kit::TempDir tmp;
    tmp.write("root/day/mine.wav", "own");
    tmp.write("root/day/theirs.wav", "theirs");
    ASSERT_EQ(::chown((tmp / "root/day/theirs.wav").c_str(), 65534, 65534), 0);
    const platform::FolderBeneath root(tmp / "root");
    EXPECT_TRUE(platform::openFileBeneath(root, {"day", "mine.wav"}).isOpen());
    EXPECT_FALSE(platform::openFileBeneath(root, {"day", "theirs.wav"}).isOpen());
}

} // namespace
