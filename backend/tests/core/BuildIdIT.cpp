// The build id the build writes into the program (backend/BuildId.cmake, run as the build runs
// it): the commit of the source tree, marked when tracked files differ from it, with the
// commit's time; a tree without git of its own (a tarball, also one unpacked inside another
// git work tree) says so.
#include "kit/Process.h"
#include "kit/TempDir.h"

#include <gtest/gtest.h>

#include <regex>

using namespace std::chrono_literals;

namespace {

class BuildIdIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        git = kit::findProgram("git");
        if (git.empty())
            GTEST_SKIP() << "needs git";
    }

    // What the build would compile in for the tree: its id and its time.
    std::pair<std::string, std::string> idOf(const std::string& tree)
    {
        const std::string out = tmp / "BuildId.cpp";
        kit::Process run(VEXMORA_CMAKE_COMMAND, {"-DSOURCE_DIR=" + tree, "-DOUTPUT=" + out, "-P", VEXMORA_BUILD_ID_SCRIPT},
                         {}, tmp / "cmake.log");
        EXPECT_EQ(run.wait(60s), 0) << run.output();
        const std::string text = kit::readFileOrEmpty(out);
        std::smatch id, time;
        std::regex_search(text, id, std::regex("buildId = \"([^\"]*)\""));
        std::regex_search(text, time, std::regex("buildTime = \"([^\"]*)\""));
        return {id.size() > 1 ? id[1].str() : "?", time.size() > 1 ? time[1].str() : "?"};
    }

    std::string gitIn(const std::string& tree, std::vector<std::string> args)
    {
        args.insert(args.begin(), {"-C", tree});
        kit::Process run(git, args,
                         {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.org"}, {"GIT_COMMITTER_NAME", "t"},
                          {"GIT_COMMITTER_EMAIL", "t@example.org"}, {"GIT_COMMITTER_DATE", "2026-03-04T05:06:07Z"},
                          {"GIT_AUTHOR_DATE", "2026-03-04T05:06:07Z"}},
                         tmp / "git.log");
        EXPECT_EQ(run.wait(60s), 0) << run.output();
        std::string out = run.output();
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    kit::TempDir tmp;
    std::string git;
};

TEST_F(BuildIdIT, TheCommitMarkedWhenChangedAndATreeWithoutGitSaysSo)
{
    const std::string repo = tmp / "repo";
    kit::writeFile(repo + "/main.cpp", "int main() {}\n");
    gitIn(repo, {"init", "-q"});
    gitIn(repo, {"add", "main.cpp"});
    gitIn(repo, {"commit", "-q", "-m", "first"});
    const std::string commit = gitIn(repo, {"rev-parse", "--short=9", "HEAD"});
    ASSERT_EQ(commit.size(), 9u);
    const std::string noGit = "no git commit (built from a source tree without git)";

    EXPECT_EQ(idOf(repo), std::make_pair(commit, std::string("2026-03-04T05:06:07Z"))) << "the commit and its time";
    kit::writeFile(repo + "/notes.txt", "untracked\n");
    EXPECT_EQ(idOf(repo).first, commit) << "an untracked file changes nothing built";
    kit::writeFile(repo + "/main.cpp", "int main() { return 1; }\n");
    EXPECT_EQ(idOf(repo).first, commit + "-modified");

    // A tarball's tree: no .git, alone or unpacked inside the work tree of another project.
    const std::string alone = tmp / "tarball";
    kit::writeFile(alone + "/main.cpp", "int main() {}\n");
    const auto [aloneId, aloneTime] = idOf(alone);
    EXPECT_EQ(aloneId, noGit);
    EXPECT_TRUE(std::regex_match(aloneTime, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << aloneTime;
    const std::string inside = repo + "/vendor/logger";
    kit::writeFile(inside + "/main.cpp", "int main() {}\n");
    EXPECT_EQ(idOf(inside).first, noGit) << "not the commit of the project around it";
}

} // namespace
