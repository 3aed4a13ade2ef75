// Drives the windows of another program on an X display the way a user does, through xdotool:
// find a process's visible windows, read their geometry, click at a point of a window, type and
// press keys. There is no window manager under Xvfb, so keys go to the window under the pointer
// after a click (nothing relies on activating a window).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QPoint>
#include <QRect>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tarvel::testing {

class CXdotool {
public:
    using Window = unsigned long;

    // Runs xdotool with args on $DISPLAY; true when it ended with status 0 within the limit (it is
    // killed at the limit). *out gets its standard output.
    static bool Run(const std::vector<std::string>& args, std::string* out = nullptr,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        platform::SpawnOptions options;
        options.searchPath = true;
        options.nullStdin = true;
        options.stdoutFd = fds[1];
        const pid_t pid = platform::SpawnProcess("xdotool", args, options);
        ::close(fds[1]);
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool timedOut = pid <= 0;
        while (!timedOut) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timedOut = true;
                break;
            }
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[512];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (pid <= 0) return false;
        int code = -1;
        if (timedOut) platform::KillProcess(pid);
        if (!platform::WaitProcess(pid, std::chrono::seconds(5), &code)) {
            platform::KillProcess(pid);
            platform::WaitProcess(pid);
            return false;
        }
        if (out) *out = text;
        return !timedOut && code == 0;
    }

    // Whether xdotool can run here (installed, and the display answers it).
    static bool Available(std::string* why) {
        std::string out;
        if (!Run({"getmouselocation"}, &out, std::chrono::seconds(5))) {
            *why = "xdotool cannot run on this display (is it installed? scripts/install-deps.sh installs it)";
            return false;
        }
        return true;
    }

    // The visible windows of process pid right now (none is not an error).
    static std::vector<Window> VisibleWindows(pid_t pid) {
        std::string out;
        Run({"search", "--onlyvisible", "--pid", std::to_string(pid)}, &out);
        return ParseWindows(out);
    }
    // Waits (xdotool's --sync) until process pid shows a visible window; its windows, empty at the limit.
    static std::vector<Window> WaitForWindows(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::string out;
        if (!Run({"search", "--sync", "--onlyvisible", "--pid", std::to_string(pid)}, &out, limit)) return {};
        return ParseWindows(out);
    }

    // Position and size on the screen; an empty rectangle when the window is gone.
    static QRect Geometry(Window window) {
        std::string out;
        if (!Run({"getwindowgeometry", "--shell", std::to_string(window)}, &out)) return {};
        int x = 0, y = 0, w = 0, h = 0;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = line.substr(0, eq);
            const int value = std::atoi(line.c_str() + eq + 1);
            if (key == "X") x = value;
            if (key == "Y") y = value;
            if (key == "WIDTH") w = value;
            if (key == "HEIGHT") h = value;
        }
        return QRect(x, y, w, h);
    }

    // A left click at point (window coordinates) of window.
    static bool Click(Window window, const QPoint& point) {
        return Run({"mousemove", "--window", std::to_string(window), std::to_string(point.x()), std::to_string(point.y()),
                    "click", "1"});
    }
    static bool Type(const std::string& text) { return Run({"type", "--delay", "15", text}); }
    static bool Key(const std::string& keys) { return Run({"key", keys}); }

private:
    static std::vector<Window> ParseWindows(const std::string& out) {
        std::vector<Window> windows;
        std::istringstream words(out);
        for (std::string word; words >> word;) {
            const Window w = std::strtoul(word.c_str(), nullptr, 10);
            if (w != 0) windows.push_back(w);
        }
        return windows;
    }
};

}  // namespace tarvel::testing
