/*
 * Starts a helper program with its output on a pipe and gives tests small file and process checks.
 * The constructor keeps the process id and the pipe's read end; ReadLine gathers raw bytes in
 * buffer_ and hands them out line by line, and Wait reaps the process. ProcessGone builds on
 * ReadFileText to look into /proc.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/process.h"

namespace tarvel::testing_support {

std::string HelperPath() {
    const std::string exe = platform::ExecutablePath();
    // The +1 keeps the slash; with no slash, npos + 1 wraps to 0 and the bare name is left.
    return exe.substr(0, exe.rfind('/') + 1) + "tarvel-test-helper";
}

CHelperProcess::CHelperProcess(const std::vector<std::string>& args) {
    int fds[2];
    // On failure pid_ and out_ stay -1, so Wait returns -1 and ReadLine "".
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    platform::SpawnOptions options;
    options.stdoutFd = fds[1];
    options.nullStdin = true;
    pid_ = platform::SpawnProcess(HelperPath(), args, options);
    ::close(fds[1]);
    out_ = fds[0];
}

CHelperProcess::~CHelperProcess() {
    if (pid_ > 0) {
        Kill();
        Wait();
    }
    if (out_ >= 0) ::close(out_);
}

std::string CHelperProcess::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        // Recomputed on each pass, so output arriving in pieces cannot stretch the timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0) return {};
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        char buf[256];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return {};
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

int CHelperProcess::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    int code = -1;
    if (!platform::WaitProcess(pid_, timeout, &code)) return -1;
    // Once reaped, the number may be reused by another process; forgetting it keeps Kill and the
    // destructor off that one.
    pid_ = -1;
    return code;
}

void CHelperProcess::Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool ProcessGone(pid_t pid) {
    if (!platform::ProcessExists(pid)) return true;
    const std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself contain ')', so the last one counts: in "12 (a) b) Z 1"
    // the state is two characters after it.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace tarvel::testing_support
