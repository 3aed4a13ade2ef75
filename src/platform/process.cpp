/*
 * Starts children with posix_spawn and collects them with waitpid, either on the caller's thread
 * or on a background one. A pid from SpawnProcess goes on to WaitProcess, which reports how the
 * child ended, or to ReleaseProcess, which queues it for the reaper thread; both collect through
 * ReapNow. Until one of them has collected the child its pid cannot be reused, so KillProcess and
 * ProcessExists belong before that point. The reaper's list of pids is the state shared between
 * threads, and its mutex guards it.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvel::platform {
namespace {

// An exit with status 3 gives 3 and a death by SIGKILL (9) gives 137; a status that is neither
// gives -1.
int StatusToCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// True means there is nothing left to wait for, which includes a pid that is not our child
// (*exitCode is then -1). With WNOHANG in options a child still running gives false at once; with
// 0 the call blocks until it ends.
bool ReapNow(pid_t pid, int options, int* exitCode) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, options);
        if (r == pid) {
            if (exitCode) *exitCode = StatusToCode(status);
            return true;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        // Not our child (or already collected): nothing left to wait for.
        if (exitCode) *exitCode = -1;
        return true;
    }
}

}  // namespace

pid_t SpawnProcess(const std::string& program, const std::vector<std::string>& args,
                   const SpawnOptions& options, std::string* error) {
    // The array borrows the strings' own buffers, so program and args must stay unchanged until
    // the spawn call returns. posix_spawn takes char* but does not write through it.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);

    // A blocked-signal mask and ignored signals survive exec. Without this reset the child would
    // start with whatever the calling thread had blocked and this process had ignored.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The disposition of these two cannot be changed, so they stay out of the set to reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (options.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 stands for the child's own pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    // The child performs these actions in the order they are added. The redirections must come
    // before the closing, or stdoutFd and stderrFd would be gone before they could be duplicated
    // onto 1 and 2.
    if (options.nullStdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, 1);
    if (options.stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stderrFd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (options.closeOtherFds) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

    // This process's environment less the names the options set, then the options' entries.
    std::vector<char*> envp;
    if (!options.environment.empty()) {
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            const bool replaced = std::any_of(options.environment.begin(), options.environment.end(),
                                              [&](const std::string& set) {
                                                  // Whole names are compared: a set "PATH=/x" drops
                                                  // the inherited "PATH=..." but keeps "PATHEXT=...".
                                                  const size_t eq = set.find('=');
                                                  return entry.substr(0, entry.find('=')) == set.substr(0, eq);
                                              });
            if (!replaced) envp.push_back(*e);
        }
        for (const auto& set : options.environment) envp.push_back(const_cast<char*>(set.c_str()));
        envp.push_back(nullptr);
    }
    char** env = options.environment.empty() ? environ : envp.data();

    pid_t pid = -1;
    const int rc = options.searchPath
                       ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env)
                       : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so rc goes to strerror and errno is not
    // consulted.
    if (rc != 0) {
        if (error) *error = "cannot start " + program + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

bool WaitProcess(pid_t pid, std::chrono::milliseconds timeout, int* exitCode) {
    // waitpid reads 0 and negative ids as "any child" of some group or of this process, and would
    // collect a child that somebody else is waiting for.
    if (pid <= 0) return false;
    if (timeout.count() < 0) return ReapNow(pid, 0, exitCode);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A pidfd turns readable when the process ends, so poll can sleep for the whole remaining
    // time. Where the kernel gives none, the loop looks every 10 ms instead.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        // Looking before the deadline test means that a zero timeout still gets one look, and that
        // a child ending during the last sleep is still reported.
        if (ReapNow(pid, WNOHANG, exitCode)) {
            if (pidfd >= 0) ::close(pidfd);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return false;
}

namespace {

// Collects released children as they end, on one thread of its own; the process-wide instance
// ends and joins that thread when the process's static objects go (a child still running then is
// left to init).
class CChildReaper {
public:
    ~CChildReaper() {
        {
            // The flag is set before the wake-up so that the woken thread sees it. The join comes
            // before the close because Run still polls and reads wake_.
            std::lock_guard hold(mutex_);
            stopping_ = true;
        }
        Wake();
        if (thread_.joinable()) thread_.join();
        if (wake_ >= 0) ::close(wake_);
    }

    // The thread starts with the first released child. If it cannot be started the pid stays
    // queued, and the next Add tries again.
    void Add(pid_t pid) {
        std::lock_guard hold(mutex_);
        pids_.push_back(pid);
        if (!thread_.joinable()) {
            // Non-blocking, because Run reads it after every poll, even when a child or the
            // timeout ended the wait and the counter is zero.
            if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            try {
                thread_ = std::thread([this] { Run(); });
            } catch (const std::system_error&) {
                return;  // collected at the next release instead
            }
        }
        Wake();
    }

private:
    void Wake() {
        if (wake_ < 0) return;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }

    // Each round collects the children that have ended, opens a pidfd for each of the others and
    // sleeps without holding the mutex. A child that ends between the two steps stays a zombie, so
    // its pidfd is readable at once and the end is not missed.
    void Run() {
        for (;;) {
            std::vector<pollfd> waits;
            {
                std::lock_guard hold(mutex_);
                if (stopping_) return;
                std::erase_if(pids_, [](pid_t pid) { return ReapNow(pid, WNOHANG, nullptr); });
                waits.push_back({wake_, POLLIN, 0});
                for (pid_t pid : pids_) {
                    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
                    if (pidfd >= 0) waits.push_back({pidfd, POLLIN, 0});
                }
            }
            // Without a pidfd for every child, look again now and then.
            const bool everyChild = wake_ >= 0 && waits.size() == 1 + PendingCount();
            ::poll(waits.data(), waits.size(), everyChild ? -1 : 100);
            // One read resets the counter however many wake-ups were added to it.
            uint64_t drained = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_, &drained, sizeof drained);
            // Entry 0 is wake_, which lives as long as the reaper; the pidfds after it belong to
            // this round.
            for (size_t i = 1; i < waits.size(); ++i) ::close(waits[i].fd);
        }
    }

    // Takes the mutex itself, so Run calls it after its own lock is gone. A pid added in between
    // makes the counts differ, which only shortens that wait to 100 ms.
    size_t PendingCount() {
        std::lock_guard hold(mutex_);
        return pids_.size();
    }

    std::mutex mutex_;
    std::vector<pid_t> pids_;
    bool stopping_ = false;
    int wake_ = -1;
    std::thread thread_;
};

}  // namespace

void ReleaseProcess(pid_t pid) {
    if (pid <= 0) return;
    static CChildReaper reaper;
    reaper.Add(pid);
}

// The pid > 0 test matters: kill with 0 or a negative id signals whole process groups.
bool KillProcess(pid_t pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

// Signal 0 checks without sending anything; EPERM means the process exists but belongs to someone
// we may not signal.
bool ProcessExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace tarvel::platform
