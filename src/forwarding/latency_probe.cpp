/*
 * Times a SOCKS5 proxy's handshake over one non-blocking TCP socket and sorts the outcome into a
 * ProbeFailure. ProbeProxy drives the exchange in wire order: connect, greeting, credentials if
 * the proxy picks that method, then an optional CONNECT. CProbe owns the socket and does the
 * waiting under it. One deadline, fixed before the connect, is shared by the waits of all steps,
 * so a slow step leaves less time for the later ones.
 */
#include "forwarding/latency_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvel::forwarding {

namespace {

using Clock = std::chrono::steady_clock;

// Connect comes first and once per object: it stores a new descriptor in fd_ without closing an
// earlier one. The destructor closes the socket, so ProbeProxy can return from any step without
// cleaning up.
class CProbe {
public:
    CProbe(Clock::time_point deadline, std::stop_token stop) : deadline_(deadline), stop_(std::move(stop)) {}
    ~CProbe() {
        if (fd_ >= 0) ::close(fd_);
    }

    std::string Connect(const std::string& host, const std::string& port) {
        // An IPv4 address (what the service lists) is connected to without the resolver: the health
        // checks connect to every bound proxy once a minute.
        sockaddr_in v4{};
        char* end = nullptr;
        // Takes only a wholly decimal port from 1 to 65535: "8080" passes, while "8080x" leaves
        // end on the x and "70000" is out of range. Such ports, like host names, go on to the
        // resolver below.
        const unsigned long number = std::strtoul(port.c_str(), &end, 10);
        if (!port.empty() && *end == '\0' && number > 0 && number <= 65535 &&
            ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(uint16_t(number));
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            return Finish(fd_ < 0 ? -1 : ::connect(fd_, reinterpret_cast<sockaddr*>(&v4), sizeof v4));
        }
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        // Only the first address of the resolver's list is tried.
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return "proxy address not found";
        fd_ = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int r = fd_ < 0 ? -1 : ::connect(fd_, res->ai_addr, res->ai_addrlen);
        ::freeaddrinfo(res);
        return Finish(r);
    }

    // The rest of a non-blocking connect whose call returned r.
    std::string Finish(int r) {
        if (r == 0) return {};
        // EINPROGRESS is how a non-blocking connect says it has started; any other error is final.
        if (fd_ < 0 || errno != EINPROGRESS) return "proxy unreachable";
        if (!Wait(POLLOUT)) return "proxy did not answer in time";
        int error = 0;
        socklen_t len = sizeof error;
        // Writability means only that the connect has ended, not that it succeeded; SO_ERROR holds
        // its real result.
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return "proxy unreachable";
        return {};
    }

    bool Send(const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE could end the process. A partial send goes on from sent.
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
            // Asks for no more than is still missing, so bytes of a later answer stay in the
            // socket for the next Read. A return of 0 means the proxy closed, and ends in the last
            // branch.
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
    // Until the socket is ready, the deadline or a stop request; polls in short steps so that a
    // stop is seen soon.
    bool Wait(short events) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0 || stop_.stop_requested()) return false;
            pollfd p{fd_, events, 0};
            // With 250 ms left this polls for about 100, 100 and 50 ms, so a stop waits about 100
            // ms at most. An error or hang-up also makes poll return above 0; the caller's next
            // socket call then reports it.
            const int r = ::poll(&p, 1, int(std::min<int64_t>(left, 100)));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }

    Clock::time_point deadline_;
    std::stop_token stop_;
    int fd_ = -1;
};

}  // namespace

LatencyResult ProbeProxy(const ProbeRequest& request) {
    LatencyResult result;
    const std::string& user = request.user;
    const std::string& password = request.password;
    // SOCKS5 gives each of these lengths a single byte; a size of 256 would be sent as 0.
    if (user.size() > 255 || password.size() > 255 || request.targetHost.size() > 255) {
        result.error = "credentials too long";
        result.failure = ProbeFailure::kCredentials;
        return result;
    }
    const auto start = Clock::now();
    CProbe probe(start + request.limit, request.stop);
    // Send and Read return a bare false for a closed connection and for a spent deadline alike.
    // The clock tells them apart here, and a passed deadline outranks the reason the caller gives.
    auto fail = [&](const char* what, ProbeFailure failure) {
        if (probe.TimedOut()) {
            result.error = "proxy did not answer in time";
            result.failure = ProbeFailure::kTimeout;
        } else {
            result.error = what;
            result.failure = failure;
        }
        return result;
    };
    if (std::string error = probe.Connect(request.host, request.port); !error.empty()) {
        result.error = error;
        result.failure = probe.TimedOut() ? ProbeFailure::kTimeout : ProbeFailure::kUnreachable;
        return result;
    }
    const bool withAuth = !user.empty() || !password.empty();
    std::string answer;
    // Offers exactly one method: 2 (username and password) or 0 (none). The explicit length 3 is
    // needed because the second literal ends in a zero byte, which would otherwise cut the string
    // short.
    if (!probe.Send(withAuth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3)) ||
        !probe.Read(2, answer))
        return fail("proxy closed the connection", ProbeFailure::kUnreachable);
    if (answer[0] != 5) return fail("not a SOCKS5 proxy", ProbeFailure::kUnreachable);
    // A proxy may answer 0 even when credentials were offered; the probe then goes on without
    // sending them.
    if (withAuth && answer[1] == 2) {
        // Version 1, then each text behind its length: user "ab" with password "xyz" goes out as
        // 01 02 a b 03 x y z. A proxy that hangs up instead of answering also counts as refusing
        // the credentials.
        std::string auth("\x01", 1);
        auth += char(user.size());
        auth += user;
        auth += char(password.size());
        auth += password;
        if (!probe.Send(auth) || !probe.Read(2, answer) || answer[1] != 0)
            return fail("proxy refused the credentials", ProbeFailure::kCredentials);
    } else if (answer[1] != 0) {
        return fail("proxy refused the credentials", ProbeFailure::kCredentials);
    }
    if (!request.targetHost.empty()) {
        // CONNECT by name (address type 3); the answer's bound address is read and dropped.
        std::string connect("\x05\x01\x00\x03", 4);
        connect += char(request.targetHost.size());
        connect += request.targetHost;
        // The port goes high byte first: 443 (0x01BB) is sent as 01 BB.
        connect += char(request.targetPort >> 8);
        connect += char(request.targetPort & 0xFF);
        if (!probe.Send(connect) || !probe.Read(4, answer))
            return fail("proxy closed the connection", ProbeFailure::kUnreachable);
        if (answer[1] != 0) return fail("target unreachable through the proxy", ProbeFailure::kTarget);
        std::string rest;
        const char type = answer[3];
        // What is left of the answer: 4 address bytes plus 2 for the port, or 16 plus 2 for IPv6.
        // A name brings its own length byte, so a length of 11 leaves 13. An unknown type keeps 0
        // and fails below.
        size_t more = type == 1 ? 6 : type == 4 ? 18 : 0;
        if (type == 3) {
            if (!probe.Read(1, rest)) return fail("proxy closed the connection", ProbeFailure::kUnreachable);
            more = size_t(uint8_t(rest[0])) + 2;
        }
        if (more == 0 || !probe.Read(more, rest)) return fail("proxy closed the connection", ProbeFailure::kUnreachable);
    }
    result.ok = true;
    // Counts from before the connect, so name resolution and, when a target is set, the CONNECT
    // are included.
    result.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return result;
}

LatencyResult MeasureLatency(const std::string& host, const std::string& port, const std::string& user,
                             const std::string& password, std::chrono::milliseconds limit) {
    return ProbeProxy({host, port, user, password, {}, 0, limit, {}});
}

}  // namespace tarvel::forwarding
