// Shared pieces of the platform and services tests: temporary folders, environment overrides and
// the helper program started as a separate process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarvel::testing_support {

// A fresh folder under the temporary folder, removed with everything in it at the end.
class CTempFolder {
public:
    CTempFolder();
    ~CTempFolder();
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets an environment variable for one scope and restores the old value.
class CEnvOverride {
public:
    CEnvOverride(const char* name, const std::string& value);
    ~CEnvOverride();

private:
    std::string name_;
    std::string old_;
    bool hadOld_;
};

// A helper process with its standard output on a pipe.
class CHelperProcess {
public:
    // Starts the tarvel-test-helper beside the test program with these arguments.
    explicit CHelperProcess(const std::vector<std::string>& args);
    ~CHelperProcess();
    pid_t Pid() const { return pid_; }
    // The next line the helper prints, or "" at end of output / after the timeout.
    std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Waits for the exit; the exit code, or -1 when it did not end in time.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void Kill();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

std::string HelperPath();
std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);
// True when the process is gone or only a zombie is left of it.
bool ProcessGone(pid_t pid);
// Polls cond every 10 ms until it holds or the timeout passes.
template <class Cond>
bool WaitUntil(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace tarvel::testing_support

#include <thread>

template <class Cond>
bool tarvel::testing_support::WaitUntil(Cond cond, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
