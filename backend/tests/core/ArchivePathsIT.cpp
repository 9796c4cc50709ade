// The path rules of the archive on a real folder tree with links.
#include "core/ArchivePaths.h"
#include "kit/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Builds one folder tree with links for every test and asks two functions about it:
// isRealPathInsideRoot, which accepts a recording only when it exists as a file under the root,
// and recordingFolderProblem, which describes why a folder may not take recordings. SetUp adds the
// links that lead out of the archive, stay inside it or stand in for its root. The tests then
// compare answers for linked and plain spellings of the same places.
class ArchivePathsIT : public ::testing::Test {
protected:
    // Must stay the first member: root and segment are initialised from it, in the order of
    // declaration.
    kit::TempDir tmp;
    std::string root = tmp.file("archive");
    std::string segment = tmp.write("archive/ch1/2026-03-29/10-00-00.wav", "RIFF");

    void SetUp() override
    {
        tmp.write("outside/secret.txt", "secret");
        // Has to exist, so that its refusal in the table comes from the spelling of the folder and
        // not from a missing file.
        tmp.write("ARCHIVE/ch1/x.wav", "other folder that differs only in case");
        fs::create_symlink(tmp.file("outside"), tmp.file("archive/ch1/escape"));
        fs::create_symlink(tmp.file("outside/secret.txt"), tmp.file("archive/ch1/link.wav"));
        fs::create_symlink(segment, tmp.file("archive/ch1/inner-link.wav"));
        fs::create_symlink(tmp.file("archive"), tmp.file("archive-link"));
    }
};

TEST_F(ArchivePathsIT, RealPathInsideRootTable)
{
    struct Case {
        std::string path;
        std::string root;
        bool inside;
    };
    // Path and root must agree twice, as text and after links are resolved. The segment under
    // archive-link is the same file as under archive, yet it counts as inside only when the root
    // is spelled archive-link too.
    const std::vector<Case> cases = {
        {segment, root, true},
        {segment, root + "/", true},
        {tmp.file("archive-link/ch1/2026-03-29/10-00-00.wav"), tmp.file("archive-link"), true}, // both linked
        {segment, tmp.file("archive-link"), false}, // lexically outside the root's text
        {tmp.file("archive-link/ch1/2026-03-29/10-00-00.wav"), root, false},
        {tmp.file("archive/ch1/inner-link.wav"), root, true},     // a link that stays inside
        {tmp.file("archive/ch1/link.wav"), root, false},          // a link that leads out
        {tmp.file("archive/ch1/escape/secret.txt"), root, false}, // through a linked folder
        {tmp.file("archive/ch1/../../outside/secret.txt"), root, false},
        {tmp.file("archive/ch1/2026-03-29/../2026-03-29/10-00-00.wav"), root, false}, // any ".." segment
        {tmp.file("archive/ch1\\..\\x.wav"), root, false},
        {tmp.file("ARCHIVE/ch1/x.wav"), root, false}, // byte for byte: no case folding
        {tmp.file("archive/ch1"), root, false},       // a folder
        {root, root, false},                          // the root itself
        {tmp.file("archive/ch1/missing.wav"), root, false},
        {segment + std::string(1, '\0') + ".txt", root, false}, // the system calls would see only the segment
        {tmp.file("archive2/x.wav"), root, false},
        {"", root, false},
        {segment, "", false},
    };
    // Written before the loop asks about it. If the file were missing, its case would be false for
    // that reason and would prove nothing about the shared prefix.
    tmp.write("archive2/x.wav", "prefix of the root's name, not inside it");
    for (const Case& c : cases)
        EXPECT_EQ(isRealPathInsideRoot(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

TEST_F(ArchivePathsIT, RelativePathsAreTakenFromTheWorkingFolder)
{
    // The current folder belongs to the whole process, so it is put back at the end. The checks
    // between are EXPECT, which carry on after a failure and still reach that step.
    const std::string previous = fs::current_path().string();
    fs::current_path(tmp.path());
    EXPECT_TRUE(isRealPathInsideRoot("archive/ch1/2026-03-29/10-00-00.wav", "archive"));
    EXPECT_TRUE(isRealPathInsideRoot(segment, "./archive"));
    fs::current_path(previous);
}

TEST_F(ArchivePathsIT, ALinkCannotLeadARecordingFolderIntoASystemOrTheDataFolder)
{
    const std::string data = tmp.file("data");
    fs::create_directories(data);
    fs::create_symlink("/etc", tmp.file("etc-link"));
    fs::create_symlink(data, tmp.file("data-link"));
    fs::create_symlink(tmp.path(), tmp.file("parent-link"));
    // The second value is the message after the quoted folder, and empty means no objection.
    // parent-link resolves to the folder above data, so it is refused for holding the data folder.
    const std::pair<std::string, std::string> cases[] = {
        {tmp.file("etc-link"), "is the system folder /etc"},
        {tmp.file("etc-link/vexmora"), "lies in the system folder /etc"},
        {tmp.file("data-link"), "is the program's data folder"},
        {tmp.file("data-link/archive/ch1"), "lies in the program's data folder " + data},
        {tmp.file("parent-link"), "holds the program's data folder " + data},
        {tmp.file("recordings"), ""},
    };
    for (const auto& [folder, problem] : cases) {
        // The message quotes the folder as it was given, link and all, while the place it runs
        // into is named by its real path.
        const std::string expected = problem.empty() ? "" : "'" + folder + "' " + problem;
        EXPECT_EQ(recordingFolderProblem(folder, data), expected) << folder;
    }
}

} // namespace
