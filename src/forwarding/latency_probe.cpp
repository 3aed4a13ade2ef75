#include "forwarding/latency_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvel::forwarding {

namespace {

using Clock = std::chrono::steady_clock;

class CProbe {
public:
    explicit CProbe(Clock::time_point deadline) : deadline_(deadline) {}
    ~CProbe() {
        if (fd_ >= 0) ::close(fd_);
    }

    std::string Connect(const std::string& host, const std::string& port) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return "proxy address not found";
        fd_ = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int r = fd_ < 0 ? -1 : ::connect(fd_, res->ai_addr, res->ai_addrlen);
        ::freeaddrinfo(res);
        if (r == 0) return {};
        if (fd_ < 0 || errno != EINPROGRESS) return "proxy unreachable";
        if (!Wait(POLLOUT)) return "proxy did not answer in time";
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return "proxy unreachable";
        return {};
    }

    bool Send(const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += size_t(n);
            else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!Wait(POLLOUT)) return false;
            } else return false;
        }
        return true;
    }

    // Exactly n bytes; false when the proxy closed, failed or the time ran out.
    bool Read(size_t n, std::string& out) {
        out.clear();
        char buf[16];
        while (out.size() < n) {
            ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got > 0) out.append(buf, size_t(got));
            else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!Wait(POLLIN)) return false;
            } else return false;
        }
        return true;
    }

    bool TimedOut() const { return Clock::now() >= deadline_; }

private:
    bool Wait(short events) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, events, 0};
        return ::poll(&p, 1, int(left)) > 0;
    }

    Clock::time_point deadline_;
    int fd_ = -1;
};

}  // namespace

LatencyResult MeasureLatency(const std::string& host, const std::string& port, const std::string& user,
                             const std::string& password, std::chrono::milliseconds limit) {
    LatencyResult result;
    if (user.size() > 255 || password.size() > 255) {
        result.error = "credentials too long";
        return result;
    }
    const auto start = Clock::now();
    CProbe probe(start + limit);
    if (std::string error = probe.Connect(host, port); !error.empty()) {
        result.error = error;
        return result;
    }
    const bool withAuth = !user.empty() || !password.empty();
    std::string answer;
    auto lost = [&](const char* what) {
        result.error = probe.TimedOut() ? "proxy did not answer in time" : what;
        return result;
    };
    if (!probe.Send(withAuth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3)) ||
        !probe.Read(2, answer))
        return lost("proxy closed the connection");
    if (answer[0] != 5) return lost("not a SOCKS5 proxy");
    if (withAuth && answer[1] == 2) {
        std::string auth("\x01", 1);
        auth += char(user.size());
        auth += user;
        auth += char(password.size());
        auth += password;
        if (!probe.Send(auth) || !probe.Read(2, answer)) return lost("proxy refused the credentials");
        if (answer[1] != 0) return lost("proxy refused the credentials");
    } else if (answer[1] != 0) {
        return lost("proxy refused the credentials");
    }
    result.ok = true;
    result.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return result;
}

}  // namespace tarvel::forwarding
