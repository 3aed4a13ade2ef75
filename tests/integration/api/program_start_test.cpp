// The tarvel program from its start to the window: options, the single-instance rule with the
// restart words, and a second copy raising the running one. Runs a copy of the built program in a
// temporary program folder with its own runtime and state folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "services/ini_file.h"
#include "support/program_folders.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;

struct RunResult {
    int exitCode = -1;
    std::string out, err;
};

class ProgramStart : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = folders_.Root();
        folders_.UseItsUserFolders();
        for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) ::unsetenv(display);
    }
    std::string Program() const { return root_ + "/program/tarvel"; }
    std::string RuntimeFolder() const { return root_ + "/runtime"; }

    // Starts the program in the program folder (or program, a copy of another build of it there).
    RunResult Start(const std::vector<std::string>& args, const std::string& program = {}) {
        const std::string outPath = root_ + "/out.txt", errPath = root_ + "/err.txt";
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        platform::SpawnOptions options;
        options.stdoutFd = out;
        options.stderrFd = err;
        options.nullStdin = true;
        std::string error;
        const pid_t pid = platform::SpawnProcess(program.empty() ? Program() : program, args, options, &error);
        ::close(out);
        ::close(err);
        RunResult run;
        if (pid < 0) {
            ADD_FAILURE() << error;
            return run;
        }
        if (!platform::WaitProcess(pid, std::chrono::seconds(30), &run.exitCode)) {
            platform::KillProcess(pid);
            platform::WaitProcess(pid);
            ADD_FAILURE() << "tarvel did not end";
        }
        auto slurp = [](const std::string& path) {
            std::ifstream in(path);
            std::stringstream ss;
            ss << in.rdbuf();
            return ss.str();
        };
        run.out = slurp(outPath);
        run.err = slurp(errPath);
        return run;
    }

    tarvel::testing::CProgramFolders folders_{"tarvel"};
    std::string root_;
};

// Without a display the running copy stops where the window would start.
const char kNoWindow[] = "tarvel 1.0.0.5: the window needs a display";
const char kAlreadyRuns[] = "程序已经运行!";

TEST_F(ProgramStart, VersionHelpAndUnknownOptions) {
    RunResult version = Start({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "tarvel 1.0.0.5\n");
    RunResult help = Start({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: tarvel", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("TARVEL_API_HOST"), std::string::npos);
    RunResult bogus = Start({"--bogus"});
    EXPECT_EQ(bogus.exitCode, 2);
    EXPECT_NE(bogus.err.find("unknown option --bogus"), std::string::npos) << bogus.err;
    // None of these started the model: no device identifier was stored.
    EXPECT_FALSE(fs::exists(root_ + "/state/tarvel/machine.ini"));
}

TEST_F(ProgramStart, FirstCopyRunsUpToTheWindow) {
    RunResult run = Start({});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(kNoWindow), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kAlreadyRuns), std::string::npos);
    // The model ran its start-up (device identifier stored), the lock lived in the runtime folder
    // and the crash handler prepared its dump folder.
    EXPECT_TRUE(fs::exists(root_ + "/state/tarvel/machine.ini"));
    EXPECT_TRUE(fs::exists(RuntimeFolder() + "/" + platform::kInstanceGuid + ".lock"));
    EXPECT_TRUE(fs::is_directory(root_ + "/cache/tarvel/x-temp"));
}

// The names in the program folder that its start-up check may leave behind (none should stay).
std::vector<std::string> WriteChecksIn(const std::string& folder) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        if (name.find("write-check") != std::string::npos) left.push_back(name);
    }
    return left;
}

// A program folder that takes no file is reported at the start, and the program still runs. The
// refused write comes through the file writer's seam (a build of the program whose first file write
// fails: the check's), so this runs as root too; as another user the folder is also made read-only
// for real and the ordinary program started in it.
TEST_F(ProgramStart, ReadOnlyProgramFolderIsReported) {
    const std::string failing = root_ + "/program/tarvel-first-write-fails";
    fs::copy_file(TARVEL_FIRST_WRITE_FAILS, failing);
    RunResult seam = Start({}, failing);
    EXPECT_NE(seam.err.find("is not writable"), std::string::npos) << seam.err;
    EXPECT_NE(seam.err.find(std::strerror(EACCES)), std::string::npos) << seam.err;  // with the reason
    EXPECT_NE(seam.err.find(kNoWindow), std::string::npos) << seam.err;  // it still runs
    EXPECT_TRUE(WriteChecksIn(root_ + "/program").empty());

    if (::geteuid() != 0) {
        fs::permissions(root_ + "/program", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
        RunResult run = Start({});
        fs::permissions(root_ + "/program", fs::perms::owner_all, fs::perm_options::replace);
        EXPECT_NE(run.err.find("is not writable"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(kNoWindow), std::string::npos) << run.err;  // it still runs
    }

    // In a folder that takes files nothing is reported and the check leaves nothing behind.
    RunResult writable = Start({});
    EXPECT_EQ(writable.err.find("is not writable"), std::string::npos) << writable.err;
    EXPECT_NE(writable.err.find(kNoWindow), std::string::npos) << writable.err;
    EXPECT_TRUE(WriteChecksIn(root_ + "/program").empty());
}

TEST_F(ProgramStart, OnlyRestartWordsRunBesideAnotherCopy) {
    platform::CInstanceLock running(platform::kInstanceGuid, RuntimeFolder());
    ASSERT_TRUE(running.TryAcquire()) << running.Error();
    struct Case {
        std::vector<std::string> args;
        bool runs;
    } cases[] = {
        {{}, false},           {{"update"}, true},   {{"change"}, true},    {{"change1"}, true},
        {{"update", ""}, false}, {{"Update"}, false}, {{"change", "1"}, false}, {{"x"}, false},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += "[" + a + "]";
        fs::remove_all(root_ + "/cache/tarvel");
        RunResult run = Start(c.args);
        if (c.runs) {
            EXPECT_EQ(run.exitCode, 2) << name;
            EXPECT_NE(run.err.find(kNoWindow), std::string::npos) << name << run.err;
        } else {
            EXPECT_EQ(run.exitCode, 0) << name;
            EXPECT_NE(run.err.find(kAlreadyRuns), std::string::npos) << name << run.err;
            EXPECT_EQ(run.err.find(kNoWindow), std::string::npos) << name;
            EXPECT_FALSE(fs::exists(root_ + "/cache/tarvel/x-temp")) << name;  // it ended before the handler
        }
    }
}

TEST_F(ProgramStart, SecondCopyRaisesTheRecordedWindow) {
    platform::CInstanceLock running(platform::kInstanceGuid, RuntimeFolder());
    ASSERT_TRUE(running.TryAcquire()) << running.Error();
    services::CIniFile(true, root_ + "/program/config.dat").WriteUInt("LOGIN", "H", 77);
    // The running copy answers at once, or opens its socket only after the later copy has started
    // (it has recorded its window and is still showing it).
    for (const auto opensAfter : {std::chrono::milliseconds(0), std::chrono::milliseconds(1000)}) {
        SCOPED_TRACE("socket opened after " + std::to_string(opensAfter.count()) + " ms");
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> lines;
        platform::CLocalSocketServer window;
        auto open = [&] {
            return window.Start(platform::InstanceSocketPath(), [&](const std::string& line) {
                std::lock_guard lock(m);
                lines.push_back(line);
                cv.notify_all();
            });
        };
        std::thread later;
        if (opensAfter.count() == 0) {
            ASSERT_TRUE(open().IsOk());
        } else {
            later = std::thread([&] {
                std::this_thread::sleep_for(opensAfter);
                EXPECT_TRUE(open().IsOk());
            });
        }
        RunResult run = Start({});
        if (later.joinable()) later.join();
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err.find(kAlreadyRuns), std::string::npos) << run.err;
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !lines.empty(); }));
        EXPECT_EQ(lines, std::vector<std::string>{"show"});
    }
}

}  // namespace
}  // namespace tarvel
