#include "headless/status_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

namespace tarvel::headless {
namespace {

int statusWriteEnd = -1;

void OnStatusSignal(int) {
    const int saved = errno;
    const char mark = 1;
    [[maybe_unused]] const ssize_t n = ::write(statusWriteEnd, &mark, 1);  // full pipe: a table is due anyway
    errno = saved;
}

}  // namespace

bool WatchStatusSignal(std::function<std::string()> table) {
    if (statusWriteEnd >= 0) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const int readEnd = fds[0];
    try {
        // Lives until the process ends, like the stop watcher.
        std::thread([readEnd, table = std::move(table)] {
            for (char mark; ::read(readEnd, &mark, 1) == 1 || errno == EINTR;) {
                const std::string text = table();
                std::fwrite(text.data(), 1, text.size(), stderr);
                std::fflush(stderr);
            }
        }).detach();
    } catch (const std::system_error&) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    statusWriteEnd = fds[1];
    struct sigaction action {};
    action.sa_handler = OnStatusSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &action, nullptr);
    return true;
}

}  // namespace tarvel::headless
