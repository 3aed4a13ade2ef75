#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"

namespace tarvel::platform {
namespace {

// True once the child has ended; it stays unreaped so that its process group id cannot be reused
// before the group is killed.
bool Ended(pid_t pid) {
    siginfo_t info {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid == pid;
}

// Reads what is there; false at end of file or on an error other than "try again".
bool ReadAvailable(int fd, std::string* out) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out->append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        return false;
    }
}

// Runs program with its output on outFd's pipe (and errors on errFd's when it is not -1), reads
// both until the child ends or the limit, then kills its group and collects it.
struct Collected {
    bool started = false, timedOut = false;
    int exitCode = -1;
    std::string error;
};

Collected RunCollecting(const std::string& program, const std::vector<std::string>& args, SpawnOptions options,
                        std::chrono::milliseconds limit, std::string* out, std::string* err) {
    Collected result;
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        result.error = "no pipe";
        return result;
    }
    if (err && ::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        result.error = "no pipe";
        return result;
    }
    options.newProcessGroup = true;
    options.nullStdin = true;
    options.closeOtherFds = true;
    options.stdoutFd = outPipe[1];
    options.stderrFd = err ? errPipe[1] : outPipe[1];
    const pid_t pid = SpawnProcess(program, args, options, &result.error);
    ::close(outPipe[1]);
    if (err) ::close(errPipe[1]);
    if (pid < 0) {
        ::close(outPipe[0]);
        if (err) ::close(errPipe[0]);
        return result;
    }
    result.started = true;
    const int fds[2] = {outPipe[0], err ? errPipe[0] : -1};
    std::string* sinks[2] = {out, err};
    bool open[2] = {true, err != nullptr};
    for (int fd : fds) {
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    for (;;) {
        for (int i = 0; i < 2; ++i) {
            if (open[i]) open[i] = ReadAvailable(fds[i], sinks[i]);
        }
        if (!ended) ended = Ended(pid);
        if (!open[0] && !open[1] && ended) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Wake for output at once; look at the child's state at least every 20 ms.
        const int wait = static_cast<int>(std::min<long long>(left.count(), 20));
        pollfd p[2];
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i) {
            if (open[i]) p[n++] = pollfd{fds[i], POLLIN, 0};
        }
        ::poll(n ? p : nullptr, n, wait);
    }
    result.timedOut = !(ended && !open[0] && !open[1]);
    // Whatever is left of the group (the command itself at the limit, or something it started in
    // the background) ends here; the leader is still unreaped, so the group id is still ours.
    ::kill(-pid, SIGKILL);
    WaitProcess(pid, std::chrono::milliseconds(-1), &result.exitCode);
    for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0) continue;
        ReadAvailable(fds[i], sinks[i]);
        ::close(fds[i]);
    }
    return result;
}

}  // namespace

CommandOutput RunCommand(const std::string& command, std::chrono::milliseconds limit) {
    CommandOutput result;
    const Collected run = RunCollecting("/bin/sh", {"-c", command}, {}, limit, &result.text, nullptr);
    result.started = run.started;
    result.timedOut = run.timedOut;
    result.exitCode = run.exitCode;
    return result;
}

ProgramOutput RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, std::chrono::milliseconds limit) {
    ProgramOutput result;
    SpawnOptions options;
    options.searchPath = program.find('/') == std::string::npos;
    options.environment = environment;
    const Collected run = RunCollecting(program, args, options, limit, &result.out, &result.err);
    result.started = run.started;
    result.timedOut = run.timedOut;
    result.exitCode = run.exitCode;
    result.error = run.error;
    return result;
}

std::string RunCommandCapture(const std::string& command, std::chrono::milliseconds limit) {
    return RunCommand(command, limit).text;
}

}  // namespace tarvel::platform
