/*
 * Passes single lines of text from one process to another over a Unix socket. Start binds the path
 * and launches a thread in Run, which takes clients one after another, checks their user, reads
 * one line and calls the handler before closing the connection. The eventfd in wakeFd_ lets Stop
 * end a poll that has no timeout. SendLocalLine is the client side: it gets no reply, so Ok means
 * that the bytes were sent, not that they were handled.
 */
#include "platform/local_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/instance_lock.h"
#include "platform/paths.h"

namespace tarvel::platform {
namespace {

constexpr size_t kMaxLine = 4096;
constexpr int kReadTimeoutMs = 1000;

bool MakeAddress(const std::string& path, sockaddr_un* addr, std::string* error) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The path needs room for a closing zero byte, which the memset supplies: with the 108-byte
    // sun_path of Linux, 107 bytes fit and 108 are refused.
    if (path.empty() || path.size() >= sizeof addr->sun_path) {
        if (error) *error = "unusable local socket path: " + path;
        return false;
    }
    std::memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

// Reads errno, so callers use it before close, which may overwrite the value.
void SetError(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
}

// A new stream socket and the address for path; -1 with a reason in *error.
int OpenSocket(const std::string& path, sockaddr_un* addr, std::string* error) {
    if (!MakeAddress(path, addr, error)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) SetError(error, "socket");
    return fd;
}

// Reads one line from a connected client, giving up after a second without data.
bool ReadLine(int fd, std::string* line) {
    char buf[512];
    while (line->size() <= kMaxLine) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kReadTimeoutMs) <= 0) return false;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of input also ends a line: a client that sends text without a newline and closes is
        // still heard, one that sends nothing is not.
        if (n <= 0) return !line->empty();
        line->append(buf, static_cast<size_t>(n));
        const size_t nl = line->find('\n');
        if (nl != std::string::npos) {
            line->resize(nl);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
    }
    return false;
}

}  // namespace

std::string InstanceSocketPath() {
    const std::string folder = RuntimeFolder();
    return folder.empty() ? std::string() : folder + "/" + kInstanceGuid + ".sock";
}

vocabulary::Result CLocalSocketServer::Start(const std::string& path, LineHandler onLine) {
    Stop();
    std::string error;
    sockaddr_un addr;
    const int fd = OpenSocket(path, &addr, &error);
    if (fd < 0) return vocabulary::Result::Failed(error);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        SetError(&error, "cannot listen on " + path);
        ::close(fd);
        return vocabulary::Result::Failed(error);
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        SetError(&error, "eventfd");
        ::close(fd);
        ::unlink(path.c_str());
        return vocabulary::Result::Failed(error);
    }
    path_ = path;
    onLine_ = std::move(onLine);
    // The members Run reads are set before the thread starts, as no lock guards them.
    listenFd_ = fd;
    thread_ = std::thread([this] { Run(); });
    return vocabulary::Result::Ok();
}

void CLocalSocketServer::Run() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listening socket so that a stop wins over clients still in the queue.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ucred cred {};
        socklen_t len = sizeof cred;
        std::string line;
        // The kernel recorded these credentials when the client connected. A client of another
        // user is closed without its line being read.
        const bool sameUser = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                              cred.uid == ::getuid();
        if (sameUser && ReadLine(client, &line) && onLine_) onLine_(line);
        ::close(client);
    }
}

void CLocalSocketServer::Stop() {
    // listenFd_ doubles as the running flag, so a second Stop, or one before Start, does nothing.
    if (listenFd_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    // The descriptors may be closed only after the join, since Run uses them until it returns.
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
    ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    ::unlink(path_.c_str());
}

vocabulary::Result SendLocalLine(const std::string& path, const std::string& line, std::chrono::milliseconds timeout) {
    std::string error;
    sockaddr_un addr;
    const int fd = OpenSocket(path, &addr, &error);
    if (fd < 0) return vocabulary::Result::Failed(error);
    // 2500 ms becomes 2 s and 500000 us. On Linux the send timeout also limits a connect that
    // waits for room in the listen queue.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        SetError(&error, "cannot connect to " + path);
        ::close(fd);
        return vocabulary::Result::Failed(error);
    }
    const std::string data = line + "\n";
    size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the data, so the loop goes on from sent. MSG_NOSIGNAL turns a
        // closed peer into an EPIPE error instead of a SIGPIPE, which by default ends the process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            SetError(&error, "cannot send to " + path);
            ::close(fd);
            return vocabulary::Result::Failed(error);
        }
        sent += static_cast<size_t>(n);
    }
    ::close(fd);
    return vocabulary::Result::Ok();
}

}  // namespace tarvel::platform
