// Files opened beneath a folder held open: a link anywhere on the way, a name that climbs out,
// or anything but a regular file at the end gives no file, and what is opened is read from
// its descriptor whatever happens to its name afterwards.
#include "platform/FolderBeneath.h"

#include "kit/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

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
