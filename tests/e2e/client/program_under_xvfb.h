// What the tests of the installed program under Xvfb share: starting and ending the program (and
// the copies it restarts into), reading its log, finding its windows by size, points of the
// layouts, and a main() that starts the display.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/client/xdotool.h"
#include "e2e/client/xvfb_display.h"
#include "integration/sim_fixture.h"
#include "platform/process.h"
#include "support/program_folders.h"
#include "support/wait_until.h"
#include "toolkit/host_window.h"
#include "toolkit/resources.h"

namespace tarvel::testing {

namespace fs = std::filesystem;
using Window = CXdotool::Window;

// Why the tests cannot drive a display here (empty when they can); set by RunTestsUnderXvfb.
inline std::string& NoDisplay() {
    static std::string why;
    return why;
}

// The centre of a named control of a window built from its layout, in window coordinates.
inline QPoint Centre(toolkit::CHostWnd& window, const char* name) {
    toolkit::CControl* control = window.FindChildByName(QString::fromLatin1(name));
    EXPECT_NE(control, nullptr) << name << " is not in " << window.LayoutId().toStdString();
    return control ? control->WindowRect().center() : QPoint();
}

// The process's command line, one entry per argument.
inline std::vector<std::string> Argv(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}

// Live processes (not zombies) whose executable is program.
inline std::vector<pid_t> ProcessesRunning(const std::string& program) {
    std::vector<pid_t> found;
    std::error_code ec;
    const fs::path wanted = fs::canonical(program, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
        if (!linkError && exe == wanted) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Live processes whose command line mentions text.
inline std::vector<pid_t> ProcessesMentioning(const std::string& text) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        std::error_code linkError;
        (void)fs::read_symlink(entry.path() / "exe", linkError);  // fails for zombies
        if (linkError) continue;
        for (const std::string& arg : Argv(pid)) {
            if (arg.find(text) != std::string::npos) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program's log lines (every file of its log folder, in name order, that is by day).
inline std::string Logs(const std::string& programFolder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(programFolder + "/log", ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& file : files) all += ReadFile(file);
    return all;
}

// Ends a process that this test started, directly or through a restart (this process collects
// orphans, see main): SIGTERM, SIGKILL after 5 s.
inline void EndProcess(pid_t pid) {
    if (pid <= 0 || !platform::ProcessExists(pid)) return;
    ::kill(pid, SIGTERM);
    if (!platform::WaitProcess(pid, std::chrono::seconds(5))) {
        platform::KillProcess(pid);
        platform::WaitProcess(pid, std::chrono::seconds(5));
    }
}

// Collects every ended child (copies that restarted into this process's care).
inline void ReapEnded() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// The visible window of pid with the given size; 0 when there is none (yet).
inline Window WindowOfSize(pid_t pid, const QSize& size) {
    for (Window w : CXdotool::VisibleWindows(pid)) {
        if (CXdotool::Geometry(w).size() == size) return w;
    }
    return 0;
}

inline Window WaitForWindowOfSize(pid_t pid, const QSize& size) {
    if (CXdotool::WaitForWindows(pid).empty()) return 0;
    Window found = 0;
    WaitUntil([&] { return (found = WindowOfSize(pid, size)) != 0; });
    return found;
}

// Each test gets a program folder with a copy of the program and its libraries, and its own
// runtime, state and cache folders; the simulator of the suite serves it.
class CProgramUnderXvfb : public CSimFixture {
protected:
    void SetUp() override {
        if (!NoDisplay().empty()) GTEST_SKIP() << NoDisplay();
        CSimFixture::SetUp();
        if (HasFatalFailure()) return;
        folders_.emplace();
        root_ = folders_->Root();
        ASSERT_FALSE(root_.empty());
        program_ = fs::canonical(root_ + "/program/tarvel").string();
        folders_->UseItsUserFolders();
    }
    void TearDown() override {
        if (!program_.empty()) {
            for (pid_t pid : ProcessesRunning(program_)) EndProcess(pid);
        }
        ReapEnded();
        folders_.reset();
    }

    pid_t StartProgram() {
        platform::SpawnOptions options;
        options.nullStdin = true;
        std::string error;
        const pid_t pid = platform::SpawnProcess(program_, {}, options, &error);
        EXPECT_GT(pid, 0) << error;
        return pid;
    }
    std::string Log() const { return Logs(root_ + "/program"); }

    std::optional<CProgramFolders> folders_;
    std::string root_;
    std::string program_;
};

// main() of such a test program: Qt on the offscreen platform in this process (it only computes
// points from the layouts), an Xvfb display for the programs it starts.
inline int RunTestsUnderXvfb(int argc, char** argv, const char* programName) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // Copies that a program under test restarts into become this process's children when their
    // parent ends, so the tests can wait for them and none is left behind.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // This process only computes points from the layouts: Qt on the offscreen platform. The
    // programs it starts use the Xvfb display below.
    int qtArgc = 3;
    std::string name = programName;
    char platformFlag[] = "-platform", offscreen[] = "offscreen";
    char* qtArgv[] = {name.data(), platformFlag, offscreen, nullptr};
    QApplication app(qtArgc, qtArgv);
    app.setQuitOnLastWindowClosed(false);
    if (!toolkit::InitToolkit()) return 1;

    CXvfb xvfb;
    if (!fs::exists("/usr/bin/Xvfb") || !xvfb.Start()) {
        NoDisplay() = "no Xvfb display can start here (scripts/install-deps.sh installs xvfb)";
    } else {
        ::setenv("DISPLAY", xvfb.Display().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("QT_QPA_PLATFORM");
        CXdotool::Available(&NoDisplay());
    }
    if (!NoDisplay().empty()) std::fprintf(stderr, "skipping: %s\n", NoDisplay().c_str());
    const int code = RUN_ALL_TESTS();
    xvfb.Stop();
    return code;
}

}  // namespace tarvel::testing
