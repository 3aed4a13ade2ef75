// The installed program under Xvfb: a second copy started while one runs ends at once and the
// running copy shows and raises its window; a copy started with "update" runs beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/client/xvfb_display.h"
#include "platform/process.h"
#include "services/ini_file.h"
#include "support/program_folders.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;
using namespace tarvel;
using tarvel::testing::WaitUntil;

namespace {

class SingleCopy : public ::testing::Test {
protected:
    void SetUp() override {
        // The copies started here end normally, and in sanitizer builds the leak checker's pass at
        // their exit cannot finish on the local API library's thread, which runs until the end.
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        root_ = folders_.Root();
        ASSERT_TRUE(xvfb_.Start()) << "no Xvfb display";
        ::setenv("DISPLAY", xvfb_.Display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        folders_.UseItsUserFolders();
        ::setenv("TARVEL_API_HOST", "127.0.0.1:9", 1);  // no service: the window still opens
    }
    void TearDown() override {
        for (pid_t pid : running_) {
            ::kill(pid, SIGTERM);
            int code = 0;
            if (!platform::WaitProcess(pid, std::chrono::seconds(5), &code)) platform::KillProcess(pid);
        }
        xvfb_.Stop();
    }

    pid_t Start(const std::vector<std::string>& args) {
        platform::SpawnOptions options;
        options.nullStdin = true;
        std::string error;
        const pid_t pid = platform::SpawnProcess(root_ + "/program/tarvel", args, options, &error);
        EXPECT_GT(pid, 0) << error;
        return pid;
    }
    unsigned RecordedWindow() const {
        return services::CIniFile(true, root_ + "/program/config.dat").ReadUInt("LOGIN", "H", 0);
    }
    std::string Logs() const {
        std::string all;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root_ + "/program/log", ec)) {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            all += text.str();
        }
        return all;
    }
    tarvel::testing::CProgramFolders folders_;
    std::string root_;
    tarvel::testing::CXvfb xvfb_;
    std::vector<pid_t> running_;
};

TEST_F(SingleCopy, SecondCopyRaisesTheRunningWindowAndUpdateCopyRuns) {
    const pid_t first = Start({});
    running_.push_back(first);
    ASSERT_TRUE(WaitUntil([&] { return RecordedWindow() != 0; })) << "the first copy recorded no window";
    const unsigned firstWindow = RecordedWindow();

    const pid_t second = Start({});
    int code = -1;
    ASSERT_TRUE(platform::WaitProcess(second, std::chrono::seconds(30), &code)) << "the second copy did not end";
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(WaitUntil([&] { return Logs().find("window shown at the request of another copy") != std::string::npos; }))
        << Logs();
    int firstCode = 0;
    EXPECT_FALSE(platform::WaitProcess(first, std::chrono::milliseconds(0), &firstCode)) << "the first copy ended";

    // "update" starts anyway: it opens a window of its own and records it.
    const pid_t update = Start({"update"});
    running_.push_back(update);
    EXPECT_TRUE(WaitUntil([&] { return RecordedWindow() != 0 && RecordedWindow() != firstWindow; }))
        << "the copy started with update opened no window";
    int updateCode = 0;
    EXPECT_FALSE(platform::WaitProcess(update, std::chrono::milliseconds(0), &updateCode)) << updateCode;
}

}  // namespace
