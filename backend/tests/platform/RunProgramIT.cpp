// A program started for the update hand-over begins clean of what the logger set up for itself.
#include "kit/TempDir.h"
#include "platform/RunProgram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Writes the body behind a "#!/bin/sh" line and sets mode 0755, so that the kernel can execute the
// returned path directly.
std::string script(const kit::TempDir& tmp, const std::string& body)
{
    const std::string path = tmp.write("program.sh", "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(RunProgramIT, ChildGetsNoDescriptorSignalStateOrEnvironmentOfOurs)
{
    kit::TempDir tmp;
    const kit::ScopedEnv secret("VEXMORA_SECRET_OF_THE_PARENT", "do not pass on");
    // A descriptor opened this way survives exec, so its absence in the child must come from
    // runProgram.
    const int leaked = ::open(tmp.write("open-file", "x").c_str(), O_RDONLY); // without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    // Blocked and ignored signals are inherited through fork and exec, so one of each is set here
    // to make an inherited state visible.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);

    // PWD is filtered out because the shell sets it itself, and sorting fixes the order of the
    // remaining variables. A LEAKED line would stand between the environment and the SigBlk line.
    const platform::ProgramResult run = platform::runProgram(
        {script(tmp, "env | grep -v '^PWD=' | sort\n[ -e /proc/self/fd/" + std::to_string(leaked)
                         + " ] && echo LEAKED\ngrep -E '^Sig(Blk|Ign)' /proc/self/status\nread line && echo STDIN\nexit 3\n"),
         "one argument"},
        10s);

    // The process state is put back before the checks, because a failing ASSERT leaves the test at
    // once and later tests would inherit it.
    std::signal(SIGPIPE, oldPipe);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(leaked);
    EXPECT_TRUE(run.started) << run.error;
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 3);
    const std::string environment = "LANG=C.UTF-8\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n";
    ASSERT_EQ(run.output.substr(0, environment.size()), environment) << run.output;
    // Signals 1 to 31 (the C library keeps the real-time ones above for itself).
    unsigned long long sigBlk = ~0ull, sigIgn = ~0ull;
    // Scanning starts right behind the environment, so an extra line such as LEAKED there converts
    // nothing and the count is not 2.
    ASSERT_EQ(std::sscanf(run.output.c_str() + environment.size(), "SigBlk:\t%llx\nSigIgn:\t%llx\n", &sigBlk, &sigIgn), 2)
        << run.output;
    // Signal n is bit n-1: an inherited SIGTERM (15) would show as 0x4000 and an ignored SIGPIPE
    // (13) as 0x1000.
    EXPECT_EQ(sigBlk & 0x7fffffffull, 0u);
    EXPECT_EQ(sigIgn & 0x7fffffffull, 0u);
}

TEST(RunProgramIT, EndsWithTheProgramNotWithWhatItLeavesRunning)
{
    kit::TempDir tmp;
    // Death by signal 9 is reported as 128 + 9 = 137. A timeout gives the same code, so only
    // timedOut tells the two apart.
    const struct {
        const char* what;
        std::string body;
        int exitCode;
        bool timedOut;
        std::string output;
    } cases[] = {
        {"background child holding the output", "echo started\n(sleep 5; echo late) &\nexit 0\n", 0, false, "started\n"},
        {"killed by a signal", "kill -9 $$\n", 137, false, ""},
        {"too slow", "echo waiting\nsleep 20\n", 137, true, "waiting\n"},
        {"much output", "i=0; while [ $i -lt 2000 ]; do echo 0123456789; i=$((i+1)); done\n", 0, false,
         [] {
             // The script prints 2000 lines of 11 bytes, but only the first 4096 bytes are kept:
             // 372 whole lines (4092 bytes) and "0123". Exit code 0 shows that the program still
             // runs to its end.
             std::string kept;
             while (kept.size() < 4096)
                 kept += "0123456789\n";
             return kept.substr(0, 4096);
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto begin = std::chrono::steady_clock::now();
        const platform::ProgramResult run = platform::runProgram({script(tmp, c.body)}, 1500ms);
        // The bound lies above the 1.5 s limit but below the 5 s for which the background child
        // holds the output open.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.timedOut, c.timedOut);
        EXPECT_EQ(run.output, c.output);
    }
    EXPECT_EQ(platform::runProgram({"relative/program"}, 1s).error, "not an absolute program path");
    EXPECT_EQ(platform::runProgram({tmp / "missing"}, 1s).error, "cannot run " + tmp / "missing" + ": No such file or directory");
}

} // namespace
