#include "platform/command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/process.h"
#include "test_support.h"
#include "support/wait_until.h"

namespace tarvel::platform {
namespace {

using testing_support::ProcessGone;
using tarvel::testing::WaitUntil;

std::vector<pid_t> PidsIn(const std::string& text) {
    std::vector<pid_t> pids;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        if (word.rfind("pid:", 0) == 0) pids.push_back(std::stoi(word.substr(4)));
    return pids;
}

TEST(RunCommand, CollectsOutputAndErrorAndExitCode) {
    const CommandOutput out = RunCommand("echo out; echo err >&2; printf 'no end'; exit 3");
    EXPECT_TRUE(out.started);
    EXPECT_FALSE(out.timedOut);
    EXPECT_EQ(out.exitCode, 3);
    EXPECT_EQ(out.text, "out\nerr\nno end");
}

TEST(RunCommand, ReadsMoreThanOnePipeful) {
    // 200 kB is more than a pipe holds: the reader must keep draining while the command writes.
    const CommandOutput out = RunCommand("head -c 200000 /dev/zero | tr '\\0' x");
    EXPECT_FALSE(out.timedOut);
    EXPECT_EQ(out.text, std::string(200000, 'x'));
}

TEST(RunCommand, AtTheLimitReturnsWhatWasPrintedAndLeavesNoProcess) {
    // The shell prints its own pid and the pid of a sleeper it started, then sleeps itself.
    const auto start = std::chrono::steady_clock::now();
    const CommandOutput out = RunCommand("echo pid:$$; sleep 60 & echo pid:$!; sleep 60", std::chrono::seconds(5));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(out.timedOut);
    const auto pids = PidsIn(out.text);
    ASSERT_EQ(pids.size(), 2u) << out.text;
    EXPECT_EQ(out.text, "pid:" + std::to_string(pids[0]) + "\npid:" + std::to_string(pids[1]) + "\n");
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(30));  // sanity bound only
    for (pid_t pid : pids) EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); })) << pid;
}

TEST(RunCommand, EndsWhatACommandLeftRunningInTheBackground) {
    const CommandOutput out = RunCommand("sleep 60 >/dev/null 2>&1 & echo pid:$!");
    EXPECT_FALSE(out.timedOut);
    const auto pids = PidsIn(out.text);
    ASSERT_EQ(pids.size(), 1u) << out.text;
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pids[0]); }));
}

TEST(RunCommand, MissingProgramIsJustOutput) {
    const std::string text = RunCommandCapture("no-such-command-tarvel-xyz");
    EXPECT_NE(text.find("no-such-command-tarvel-xyz"), std::string::npos);
}

TEST(Process, SpawnWaitAndKill) {
    int code = -1;
    pid_t pid = SpawnProcess("/bin/sh", {"-c", "exit $#", "sh", "a b", "c"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitProcess(pid, std::chrono::seconds(10), &code));
    EXPECT_EQ(code, 2);  // arguments arrive as given, not split again

    pid = SpawnProcess("sleep", {"60"}, {.searchPath = true});
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(WaitProcess(pid, std::chrono::milliseconds(50), &code));
    EXPECT_TRUE(ProcessExists(pid));
    EXPECT_TRUE(KillProcess(pid));
    ASSERT_TRUE(WaitProcess(pid, std::chrono::seconds(10), &code));
    EXPECT_EQ(code, 128 + 9);
    EXPECT_FALSE(ProcessExists(pid));

    std::string error;
    EXPECT_EQ(SpawnProcess("/nonexistent/program", {}, {}, &error), -1);
    EXPECT_NE(error.find("/nonexistent/program"), std::string::npos);
}

// Released children are collected as they end, one that ends at once and one that ends later:
// none stays behind as a zombie (kill(pid, 0) still succeeds on a zombie).
TEST(Process, ReleasedChildrenAreCollected) {
    const pid_t quick = SpawnProcess("/bin/true", {});
    const pid_t later = SpawnProcess("/bin/sh", {"-c", "sleep 0.3"});
    ASSERT_GT(quick, 0);
    ASSERT_GT(later, 0);
    ReleaseProcess(quick);
    ReleaseProcess(later);
    EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(quick); }));
    EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(later); }));
}

}  // namespace
}  // namespace tarvel::platform
