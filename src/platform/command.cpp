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

}  // namespace

CommandOutput RunCommand(const std::string& command, std::chrono::milliseconds limit) {
    CommandOutput result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    SpawnOptions options;
    options.newProcessGroup = true;
    options.nullStdin = true;
    options.closeOtherFds = true;
    options.stdoutFd = fds[1];
    options.stderrFd = fds[1];
    const pid_t pid = SpawnProcess("/bin/sh", {"-c", command}, options);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return result;
    }
    result.started = true;
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool open = true;
    bool ended = false;
    for (;;) {
        if (open) open = ReadAvailable(fds[0], &result.text);
        if (!ended) ended = Ended(pid);
        if (!open && ended) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Wake for output at once; look at the child's state at least every 20 ms.
        const int wait = static_cast<int>(std::min<long long>(left.count(), 20));
        if (open) {
            pollfd p{fds[0], POLLIN, 0};
            ::poll(&p, 1, wait);
        } else {
            ::poll(nullptr, 0, wait);
        }
    }
    result.timedOut = !(ended && !open);
    // Whatever is left of the group (the command itself at the limit, or something it started in
    // the background) ends here; the leader is still unreaped, so the group id is still ours.
    ::kill(-pid, SIGKILL);
    WaitProcess(pid, std::chrono::milliseconds(-1), &result.exitCode);
    ReadAvailable(fds[0], &result.text);
    ::close(fds[0]);
    return result;
}

std::string RunCommandCapture(const std::string& command, std::chrono::milliseconds limit) {
    return RunCommand(command, limit).text;
}

}  // namespace tarvel::platform
