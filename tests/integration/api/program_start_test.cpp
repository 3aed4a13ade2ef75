// The tarvel program from its start to the window: options, the single-instance rule with the
// restart words, and a second copy raising the running one. Runs a copy of the built program in a
// temporary program folder with its own runtime and state folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/instance_lock.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "services/ini_file.h"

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
        char pattern[] = "/tmp/tarvel-start-test-XXXXXX";
        root_ = ::mkdtemp(pattern);
        for (const char* sub : {"program", "runtime", "state", "cache"}) fs::create_directories(root_ + "/" + sub);
        fs::permissions(root_ + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
        fs::copy_file(std::string(TARVEL_BIN_DIR) + "/tarvel", Program());
        ::setenv("XDG_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
        ::setenv("TARVEL_LOCAL_IP", "127.0.0.1", 1);
        for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) ::unsetenv(display);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string Program() const { return root_ + "/program/tarvel"; }
    std::string RuntimeFolder() const { return root_ + "/runtime"; }

    RunResult Start(const std::vector<std::string>& args) {
        const std::string outPath = root_ + "/out.txt", errPath = root_ + "/err.txt";
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        platform::SpawnOptions options;
        options.stdoutFd = out;
        options.stderrFd = err;
        options.nullStdin = true;
        std::string error;
        const pid_t pid = platform::SpawnProcess(Program(), args, options, &error);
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

TEST_F(ProgramStart, ReadOnlyProgramFolderIsReported) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
    fs::permissions(root_ + "/program", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    RunResult run = Start({});
    fs::permissions(root_ + "/program", fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_NE(run.err.find("is not writable"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(kNoWindow), std::string::npos) << run.err;  // it still runs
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
