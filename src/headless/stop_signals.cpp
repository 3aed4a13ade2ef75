#include "headless/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace tarvel::headless {
namespace {

int writeEnd = -1;

void OnStopSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(writeEnd, &number, 1);  // full pipe: a stop is queued already
    errno = saved;
}

}  // namespace

bool WatchStopSignals(std::function<void(int)> onSignal) {
    if (writeEnd >= 0) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    writeEnd = fds[1];
    const int readEnd = fds[0];
    try {
        // Lives until the process ends, like the model's own threads.
        std::thread([readEnd, onSignal = std::move(onSignal)] {
            for (;;) {
                unsigned char number = 0;
                const ssize_t n = ::read(readEnd, &number, 1);
                if (n == 1) {
                    onSignal(number);
                } else if (n == 0 || errno != EINTR) {
                    return;
                }
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return true;
}

}  // namespace tarvel::headless
