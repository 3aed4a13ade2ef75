// Shared pieces of the platform and services tests: the helper program started as a separate
// process, whole-file reads and writes, and whether a process is gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarvel::testing_support {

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

}  // namespace tarvel::testing_support
