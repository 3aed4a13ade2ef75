/*
 * Carries signals from the handler to an ordinary thread through a pipe. Start fills one slot of
 * the process-wide writeEnds for each signal; OnSignal finds its pipe there and writes one byte,
 * which the watcher thread reads and passes to onSignal. The destructor takes the handlers out,
 * then closes the write end, which is what ends the thread.
 */
#include "headless/signal_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace tarvel::headless {
namespace {

// The pipe each signal number is written into; -1 while nobody watches it.
std::atomic<int> writeEnds[NSIG];
// Zero is a valid descriptor, so the zero-filled slots must become -1 before any use.
struct Unwatched {
    Unwatched() {
        for (auto& end : writeEnds) end.store(-1);
    }
} unwatched;

void OnSignal(int signal) {
    // write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    const int end = writeEnds[signal].load();
    if (end >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(end, &number, 1);  // full pipe: one is queued already
    }
    errno = saved;
}

void SetAction(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

std::unique_ptr<CSignalWatch> CSignalWatch::Start(std::vector<int> signals, std::function<void(int)> onSignal) {
    for (int signal : signals) {
        if (signal <= 0 || signal >= NSIG || writeEnds[signal].load() >= 0) return nullptr;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::unique_ptr<CSignalWatch> watch(new CSignalWatch(std::move(signals), fds[0], fds[1]));
    try {
        watch->watcher_ = std::thread([readEnd = fds[0], onSignal = std::move(onSignal)] {
            for (;;) {
                unsigned char number = 0;
                const ssize_t n = ::read(readEnd, &number, 1);
                if (n == 1) {
                    onSignal(number);
                } else if (n == 0 || errno != EINTR) {
                    return;  // the write end was closed: the watch ends
                }
            }
        });
    } catch (const std::system_error&) {
        // The destructor of watch closes both pipe ends; with no thread to join it leaves the
        // signals alone.
        return nullptr;
    }
    // Each slot is filled before its handler goes in, so the first signal already finds the pipe.
    for (int signal : watch->signals_) {
        writeEnds[signal].store(fds[1]);
        SetAction(signal, OnSignal);
    }
    return watch;
}

CSignalWatch::CSignalWatch(std::vector<int> signals, int readEnd, int writeEnd)
    : signals_(std::move(signals)), readEnd_(readEnd), writeEnd_(writeEnd) {}

CSignalWatch::~CSignalWatch() {
    if (watcher_.joinable()) {  // the handlers were installed
        for (int signal : signals_) {
            SetAction(signal, SIG_DFL);
            writeEnds[signal].store(-1);
        }
    }
    ::close(writeEnd_);
    // The watcher reads what is still queued, then meets end of file. The read end stays open
    // until it is done.
    if (watcher_.joinable()) watcher_.join();
    ::close(readEnd_);
}

}  // namespace tarvel::headless
