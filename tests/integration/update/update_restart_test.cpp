// A whole update of an installed client: the probe program (version 1.0.0.5) is installed as
// "tarvel" in a temporary program folder; the simulator's version answer offers an update whose
// manifest replaces "tarvel" with version 1.0.0.6 and a file in a subfolder. The probe checks the
// version, installs, restarts with "update" into the new copy, which cleans up at its start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "update_site_fixture.h"
#include "update/download.h"
#include "update/update_fixtures.h"

namespace tarvel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CTempFolder;
using testing::ReadFile;

std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Standard output of a program run to its end.
std::string Output(const std::string& program, const std::vector<std::string>& args) {
    CTempFolder out;
    const std::string file = out.Path() + "out.txt";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::SpawnOptions options;
    options.stdoutFd = fd;
    const pid_t pid = platform::SpawnProcess(program, args, options);
    ::close(fd);
    if (pid < 0 || !platform::WaitProcess(pid, 20s)) return "<did not run>";
    return ReadFile(file);
}

class UpdateRestartTest : public testing::CUpdateSiteFixture {};

TEST_F(UpdateRestartTest, InstalledClientUpdatesRestartsAndCleansUp) {
    CTempFolder home, installed;
    const std::string program = installed.Path();
    fs::copy_file(TARVEL_PROBE_OLD, program + "tarvel");
    testing::WriteFile(program + "res/notes.txt", "notes of 1.0.0.5");
    ASSERT_EQ(Output(program + "tarvel", {"--version"}), "tarvel 1.0.0.5\n");

    // What the service publishes: packages, the manifest and the version answer pointing at it.
    const std::string newProgram = ReadFile(TARVEL_PROBE_NEW);
    PublishTwoFileUpdate(newProgram, "notes of 1.0.0.6");

    // The client's per-user files go to a folder of the test.
    ::setenv("XDG_STATE_HOME", (home.Path() + "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.Path() + "cache").c_str(), 1);
    const pid_t pid = platform::SpawnProcess(program + "tarvel", {});
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_TRUE(platform::WaitProcess(pid, 90s, &code));
    EXPECT_EQ(code, 0);
    // The new copy was started by the old one: wait for its report.
    const std::string report = program + "probe-report.txt";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Lines(report).empty() || Lines(report).back().rfind("cleaned", 0) != 0 ||
           Lines(report).size() < 3 || Lines(report)[Lines(report).size() - 2].find("word=update") == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(50ms);
    }
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_CACHE_HOME");

    const std::vector<std::string> lines = Lines(report);
    std::vector<std::string> statuses;
    std::vector<int> progress;
    for (const std::string& line : lines) {
        if (line.rfind("status ", 0) == 0) statuses.push_back(line.substr(7));
        if (line.rfind("progress ", 0) == 0) progress.push_back(std::stoi(line.substr(9)));
    }
    EXPECT_EQ(lines.front(), "start word= version=1.0.0.5 autoTemp=0 tmp=0");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "update_type 1"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "texts V1.0.0.6|Two files|"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "shown"), lines.end());
    // The program's package takes one read per MiB and a short last one.
    std::vector<std::string> expected = {"State: Querying 1/2"};
    expected.insert(expected.end(), fs::file_size(site_ + "pkg/tarvel.zip") / kReadSize + 1, "State: Updating  1/2");
    for (const char* s : {"State: Querying 2/2", "State: Updating  2/2", "Extracting 1/2", "Extracting 2/2",
                          "Verifying file...", "Verifying file..."}) {
        expected.push_back(s);
    }
    EXPECT_EQ(statuses, expected);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 100);
    // The old copy found the update installed, the new one started with "update", reported its
    // version and found the aside copies and the temporary folder before cleaning them up.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "owner 0");
    EXPECT_EQ(lines[lines.size() - 2], "start word=update version=1.0.0.6 autoTemp=1 tmp=2");
    EXPECT_EQ(lines.back(), "cleaned autoTemp=0 tmp=0");

    EXPECT_EQ(Output(program + "tarvel", {"--version"}), "tarvel 1.0.0.6\n");
    EXPECT_EQ(ReadFile(program + "res/notes.txt"), "notes of 1.0.0.6");
    EXPECT_FALSE(testing::Exists(program + "autoTemp"));
    EXPECT_FALSE(testing::Exists(program + "tarvel_tmp"));
    EXPECT_FALSE(testing::Exists(program + "res/notes.txt_tmp"));
    EXPECT_EQ(ReadFile(program + "move.xml"), TwoFileMoveRecord(newProgram, "notes of 1.0.0.6"));
}

}  // namespace
}  // namespace tarvel::update
