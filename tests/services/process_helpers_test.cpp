/*
 * Checks how the program restarts itself, runs commands and opens URLs, using real child
 * processes. A helper program stands in for the restarted copy and writes what it was started with
 * to a record file, which the tests wait for and compare. Hooks replace the program to start and
 * the step that ends this process, so most restarts can be followed from inside the test.
 */
#include "services/process_helpers.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "../platform/test_support.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/temp_folder.h"
#include "support/env_override.h"
#include "support/wait_until.h"

namespace tarvel::services {
namespace {

using tarvel::testing::CEnvOverride;
using testing_support::CHelperProcess;
using tarvel::testing::CTempFolder;
using testing_support::ReadFileText;
using tarvel::testing::WaitUntil;

// The overrides are global to the process, so TearDown clears them even after a failed ASSERT has
// left the test early.
class ProcessHelpersTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetRestartProgram({});
        SetRestartExit(nullptr);
        platform::SetProgramFolderForTesting({});
    }
    // The record a restarted helper writes: "pid=..", "argc=..", "arg1=..".
    std::string WaitForRecord() {
        WaitUntil([&] { return std::filesystem::exists(record); });
        return ReadFileText(record);
    }
    // The order of these members matters: record is built from dir, and env from record. Child
    // processes inherit the variable and learn from it where to write.
    CTempFolder dir;
    std::string record = dir.File("record.txt");
    CEnvOverride env{"TARVEL_TEST_RECORD", record};
};

TEST_F(ProcessHelpersTest, RestartWords) {
    EXPECT_EQ(RestartWord(RestartReason::kUpdate), "update");
    EXPECT_EQ(RestartWord(RestartReason::kSignedInElsewhere), "change");
    EXPECT_EQ(RestartWord(RestartReason::kPlaceRefused), "change1");
}

TEST_F(ProcessHelpersTest, RestartStartsANewCopyWithTheWordAndEndsTheOldOne) {
    CHelperProcess old({"restart", "1"});
    const pid_t oldPid = old.Pid();
    EXPECT_EQ(old.Wait(), 0);  // it ended itself, normally
    const std::string text = WaitForRecord();
    // A different pid shows that the record comes from a new process and not from the old one.
    EXPECT_EQ(text.find("pid=" + std::to_string(oldPid) + "\n"), std::string::npos);
    EXPECT_NE(text.find("\nargc=1\narg1=change\n"), std::string::npos) << text;
    EXPECT_FALSE(platform::ProcessExists(oldPid));
}

TEST_F(ProcessHelpersTest, RestartUsesTheProgramFolderCopyAndEveryWord) {
    // Program folder + "tarvel" is what starts, not this executable.
    platform::SetProgramFolderForTesting(dir.WithoutSlash());
    // The link gives the helper the name that Restart looks for in the program folder.
    std::filesystem::create_symlink(testing_support::HelperPath(), dir.File("tarvel"));
    pid_t started = -1;
    // The hook receives the new copy's pid and returns, so the test process survives the restart.
    SetRestartExit([&](pid_t pid) { started = pid; });
    // The first element spells out std::tuple so that the bare braces after it take the same type.
    for (auto [reason, word] : {std::tuple{RestartReason::kUpdate, "update"}, {RestartReason::kPlaceRefused, "change1"},
                                {RestartReason::kSignedInElsewhere, "change"}}) {
        // Without this, WaitForRecord would find the previous round's file and return at once.
        std::filesystem::remove(record);
        ASSERT_TRUE(Restart(reason));
        ASSERT_GT(started, 0);
        int code = -1;
        ASSERT_TRUE(platform::WaitProcess(started, std::chrono::seconds(30), &code));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(WaitForRecord(), "pid=" + std::to_string(started) + "\nargc=1\narg1=" + word + "\n");
    }
}

TEST_F(ProcessHelpersTest, StartedProgramsDoNotKeepOurDescriptors) {
    // A descriptor without close-on-exec, like a listening socket some library opened.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    // The shell looks in its own descriptor table: exit 0 means the descriptor was inherited, 1
    // that it was not.
    const std::string probe = "[ -e /proc/$$/fd/" + std::to_string(fd) + " ]";
    EXPECT_EQ(RunCmd(probe), 1);  // not inherited

    // This control run shows that the probe does see an inherited descriptor, so the 1 from RunCmd
    // is meaningful.
    const pid_t child = RunProcess({"/bin/sh", "-c", probe});  // RunProcess hands descriptors on
    int code = -1;
    ASSERT_TRUE(platform::WaitProcess(child, std::chrono::seconds(10), &code));
    EXPECT_EQ(code, 0);

    SetRestartProgram(testing_support::HelperPath());
    pid_t started = -1;
    SetRestartExit([&](pid_t pid) { started = pid; });
    // Tells the helper which descriptor number to look for and report on its "inherited" line.
    CEnvOverride fdEnv("TARVEL_TEST_FD", std::to_string(fd));
    ASSERT_TRUE(Restart(RestartReason::kSignedInElsewhere));
    ASSERT_TRUE(platform::WaitProcess(started, std::chrono::seconds(30)));
    EXPECT_NE(WaitForRecord().find("\ninherited=0\n"), std::string::npos);
    ::close(fd);
}

TEST_F(ProcessHelpersTest, RestartThatCannotStartKeepsThisCopyRunning) {
    SetRestartProgram(dir.File("no-such-program"));
    bool ended = false;
    // The flag would reveal an exit step taken although no new copy had started.
    SetRestartExit([&](pid_t) { ended = true; });
    EXPECT_FALSE(Restart(RestartReason::kSignedInElsewhere));
    EXPECT_FALSE(ended);
}

TEST_F(ProcessHelpersTest, RunCmdRunProcessAndKillProcess) {
    EXPECT_EQ(RunCmd("echo ran > '" + dir.File("out") + "'; exit 4"), 4);
    EXPECT_EQ(ReadFileText(dir.File("out")), "ran\n");

    const pid_t sleeper = RunProcess({"sleep", "60"});
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(platform::ProcessExists(sleeper));
    KillProcess(sleeper);
    int code = -1;
    ASSERT_TRUE(platform::WaitProcess(sleeper, std::chrono::seconds(10), &code));
    // Death by a signal is reported the shell's way, as 128 plus the signal number; SIGKILL is 9,
    // giving 137.
    EXPECT_EQ(code, 128 + 9);
    EXPECT_EQ(RunProcess({dir.File("missing")}), -1);
    EXPECT_EQ(RunProcess({}), -1);
}

TEST_F(ProcessHelpersTest, OpenUrlHandsTheUrlOverUntouched) {
    // A stand-in for the desktop's handler that records its arguments.
    const std::string bin = dir.File("bin");
    std::filesystem::create_directory(bin);
    // The script writes to a ".part" file and renames it, so WaitForRecord never sees a
    // half-written record.
    testing_support::WriteFileText(bin + "/xdg-open",
                                   "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"$TARVEL_TEST_RECORD.part\"\n"
                                   "mv \"$TARVEL_TEST_RECORD.part\" \"$TARVEL_TEST_RECORD\"\n");
    ::chmod((bin + "/xdg-open").c_str(), 0755);
    CEnvOverride path("PATH", bin + ":/usr/bin:/bin");

    EXPECT_FALSE(OpenUrl(""));
    // A shell would split this at "&" and run the touch; the record "1|url|" shows one argument,
    // unchanged.
    const std::string url = "https://example.com/guide?a=1&b=$(touch " + dir.File("pwned") + ")";
    EXPECT_TRUE(OpenUrl(url));
    EXPECT_EQ(WaitForRecord(), "1|" + url + "|");
    EXPECT_FALSE(std::filesystem::exists(dir.File("pwned")));
}

}  // namespace
}  // namespace tarvel::services
