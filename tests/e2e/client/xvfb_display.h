// An Xvfb server on a free display number, started and stopped by the test that needs it.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"

namespace tarvel::testing {

class CXvfb {
public:
    ~CXvfb() { Stop(); }
    // Starts Xvfb on the first display from 99 whose lock and socket are absent; false when
    // none came up.
    bool Start() {
        for (int n = 99; n < 199; ++n) {
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            struct stat st {};
            if (::stat(lock.c_str(), &st) == 0 || ::stat(socket.c_str(), &st) == 0) continue;
            platform::SpawnOptions options;
            options.nullStdin = true;
            options.newProcessGroup = true;
            std::string error;
            const std::string display = ":" + std::to_string(n);
            pid_ = platform::SpawnProcess("/usr/bin/Xvfb", {display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                          options, &error);
            if (pid_ <= 0) return false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (std::chrono::steady_clock::now() < deadline) {
                // Another test may have taken the same number at the same moment: the display is
                // ours only when the lock names our server (it writes its pid there).
                const pid_t owner = LockOwner(lock);
                if (owner == pid_ && ::stat(socket.c_str(), &st) == 0) {
                    display_ = display;
                    return true;
                }
                if (owner > 0 && owner != pid_) break;  // lost the race: try the next number
                int code = 0;
                if (platform::WaitProcess(pid_, std::chrono::milliseconds(0), &code)) {  // it gave up
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            Stop();
        }
        return false;
    }
    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int code = 0;
            if (!platform::WaitProcess(pid_, std::chrono::seconds(5), &code)) platform::KillProcess(pid_);
            pid_ = -1;
        }
    }
    const std::string& Display() const { return display_; }

private:
    static pid_t LockOwner(const std::string& lock) {
        std::ifstream in(lock);
        long pid = 0;
        return in >> pid ? static_cast<pid_t>(pid) : 0;
    }

    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace tarvel::testing
