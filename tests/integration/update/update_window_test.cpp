// The update as the installed client runs it: the real `tarvel` program with its main window (Qt's
// offscreen platform) asks for the version at start, hands the offered manifest to its update window,
// which installs a new `tarvel` and a file in a subfolder, and restarts with "update". The new copy
// clears what the update left behind, asks again, finds everything installed and goes on to sign-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/env_override.h"
#include "support/wait_until.h"
#include "update/update_fixtures.h"
#include "update_site_fixture.h"

namespace tarvel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CTempFolder;
using testing::ReadFile;
using testing::WaitUntil;

// The program's arguments as the kernel holds them (empty when the process is gone).
std::vector<std::string> Arguments(pid_t pid) {
    std::vector<std::string> args;
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (text == "<missing>") return args;
    std::istringstream in(text);
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}

class UpdateWindowTest : public testing::CUpdateSiteFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sim().Running());
        program_ = installed_.Path();
        for (const char* file : {"tarvel", "libtarvelProxy.so", "libhttpServer.so"}) {
            fs::copy_file(std::string(TARVEL_BIN_DIR) + "/" + file, program_ + file);
        }
        for (const char* sub : {"runtime", "state", "cache"}) fs::create_directories(home_.Path() + sub);
        fs::permissions(home_.Path() + "runtime", fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override {
        for (pid_t pid : started_) {
            if (Arguments(pid).empty()) continue;
            ::kill(pid, SIGTERM);
            if (!platform::WaitProcess(pid, 5s)) platform::KillProcess(pid);
        }
    }

    // Starts the installed program with its window on the offscreen platform; the per-user folders
    // and the instance lock live in the test's folder. A restarted copy inherits all of it.
    pid_t StartClient() {
        const std::pair<const char*, std::string> environment[] = {
            {"QT_QPA_PLATFORM", "offscreen"},
            {"XDG_RUNTIME_DIR", home_.Path() + "runtime"},
            {"XDG_STATE_HOME", home_.Path() + "state"},
            {"XDG_CACHE_HOME", home_.Path() + "cache"},
        };
        std::vector<std::unique_ptr<testing::CEnvOverride>> overrides;
        for (const auto& [name, value] : environment) overrides.push_back(std::make_unique<testing::CEnvOverride>(name, value));
        platform::SpawnOptions options;
        options.nullStdin = true;
        std::string error;
        const pid_t pid = platform::SpawnProcess(program_ + "tarvel", {}, options, &error);
        overrides.clear();
        EXPECT_GT(pid, 0) << error;
        if (pid > 0) started_.push_back(pid);
        return pid;
    }

    std::string Logs() const {
        std::string all;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(program_ + "log", ec)) all += ReadFile(entry.path().string());
        return all;
    }
    size_t Count(const std::string& text) const {
        const std::string logs = Logs();
        size_t n = 0;
        for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
        return n;
    }

    CTempFolder installed_, home_;
    std::string program_;
    std::vector<pid_t> started_;
};

TEST_F(UpdateWindowTest, MainWindowInstallsTheOfferedUpdateAndRestartsIntoIt) {
    testing::WriteFile(program_ + "res/notes.txt", "notes of the installed version");
    // The published program differs from the installed one by a trailer after its last section,
    // which the loader never reads: it runs like the installed build and has its own digest.
    const std::string newProgram = ReadFile(program_ + "tarvel") + std::string("\0package 1.0.0.6\n", 17);
    PublishTwoFileUpdate(newProgram, "notes of 1.0.0.6");

    const pid_t first = StartClient();
    ASSERT_GT(first, 0);
    int code = -1;
    ASSERT_TRUE(platform::WaitProcess(first, 90s, &code)) << "the client did not restart\n" << Logs();
    EXPECT_EQ(code, 0) << Logs();

    // The old copy installed both files and started the new one with "update".
    std::smatch found;
    const std::string logs = Logs();
    ASSERT_TRUE(std::regex_search(logs, found, std::regex("restarting with \"update\" as process ([0-9]+)"))) << logs;
    const pid_t second = std::stoi(found[1]);
    started_.push_back(second);
    EXPECT_EQ(Count("update: 2 of 2 files to install"), 1u) << logs;
    EXPECT_EQ(Count("update: 2 files installed"), 1u) << logs;
    EXPECT_EQ(ReadFile(program_ + "move.xml"), TwoFileMoveRecord(newProgram, "notes of 1.0.0.6"));

    // The new copy runs the new program file with the one word, asks again and finds nothing to
    // install; its start removed the temporary folder and the copies moved aside.
    EXPECT_TRUE(WaitUntil([&] { return Count("every file of the manifest is installed already") == 1; }, 60s))
        << Logs();
    EXPECT_EQ(Arguments(second), (std::vector<std::string>{program_ + "tarvel", "update"}));
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(second) + "/exe", ec).string(), program_ + "tarvel");
    EXPECT_EQ(ReadFile(program_ + "tarvel"), newProgram);
    EXPECT_EQ(ReadFile(program_ + "res/notes.txt"), "notes of 1.0.0.6");
    EXPECT_TRUE(fs::is_regular_file(program_ + "tarvel") &&
                (fs::status(program_ + "tarvel").permissions() & fs::perms::owner_exec) != fs::perms::none);
    for (const char* gone : {"autoTemp", "tarvel_tmp", "res/notes.txt_tmp"}) {
        EXPECT_FALSE(testing::Exists(program_ + gone)) << gone;
    }
    EXPECT_EQ(Requests("/web_v1/version").size(), 2u);
    EXPECT_EQ(Count("restarting with"), 1u) << "the new copy restarted again\n" << Logs();
}

}  // namespace
}  // namespace tarvel::update
