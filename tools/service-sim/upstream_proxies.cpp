/*
 * Runs two TCP listeners, one speaking SOCKS5 and one speaking HTTP proxy requests, and tunnels
 * each authenticated client to the target it names. Start opens the listeners and hands each to a
 * detached AcceptLoop thread, which gives every admitted client its own detached thread. That
 * thread parses the handshake, checks the credentials, connects with ConnectTo and then stays in
 * Relay until the tunnel ends. The threads share the credential list, which is set before they
 * start and then just read, and atomic counters. They hold a pointer to the CUpstreamProxies
 * object, so it must outlive them.
 */
#include "upstream_proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <thread>
#include <vector>

#include "services/ciphers.h"

namespace tarvel::sim {
namespace {

// Bounds each single wait for the socket, not the handshake as a whole: the time starts again
// after every piece received.
constexpr int kHandshakeTimeoutMs = 10000;
// Applies to each address tried, so a name with three silent addresses can take 30 seconds to
// fail.
constexpr int kConnectTimeoutMs = 10000;
// 600000 ms, or ten minutes; activity in either direction starts it again.
constexpr int kIdleTimeoutMs = 10 * 60 * 1000;
// Upper limit for one splice call; the room left in the pipe can make the real amount smaller.
constexpr size_t kRelayChunk = 1024 * 1024;
// Tested before each read of up to 4096 bytes, so the buffer can reach 16384 + 4096 = 20480 bytes.
// Body bytes that arrive with the headers count too.
constexpr size_t kMaxHeader = 16 * 1024;
// Shared by both listeners, not a limit for each.
constexpr int kMaxConnections = 2000;

// Closes the descriptor when it goes out of scope.
class CFd {
public:
    explicit CFd(int fd = -1) : fd_(fd) {}
    ~CFd() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same number twice, and by then the number may belong to another
    // connection.
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// True also when poll reports just a hang-up or an error; the caller learns which from its next
// recv, send or SO_ERROR. A signal restarts the wait with the full timeout.
bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// Reads exactly n bytes within the handshake time.
bool ReadExact(int fd, void* data, size_t n) {
    auto* out = static_cast<char*>(data);
    size_t got = 0;
    while (got < n) {
        if (!WaitFor(fd, POLLIN, kHandshakeTimeoutMs)) return false;
        const ssize_t r = recv(fd, out + got, n - got, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero means the peer closed before all n bytes came, which fails like an error does.
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t n) {
    const auto* in = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < n) {
        // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by
        // default ends the whole process.
        const ssize_t r = send(fd, in + sent, n - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        // Arises on a non-blocking socket with a full send buffer; a blocking one waits inside
        // send itself.
        if (r < 0 && errno == EAGAIN) {
            if (!WaitFor(fd, POLLOUT, kHandshakeTimeoutMs)) return false;
            continue;
        }
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

bool WriteText(int fd, const std::string& text) { return WriteAll(fd, text.data(), text.size()); }

void SetNonBlocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Connects to host:port (any address family) within the connect time; -1 on failure.
int ConnectTo(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int result = -1;
    // Tries the addresses in resolver order and stops at the first that connects.
    for (addrinfo* a = found; a && result < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // A non-blocking connect returns EINPROGRESS at once, so the wait can be limited by poll
        // instead of the system's own connect timeout.
        SetNonBlocking(fd, true);
        int r = connect(fd, a->ai_addr, a->ai_addrlen);
        // Writable means that the attempt is over, not that it succeeded; SO_ERROR holds the
        // outcome, with 0 for connected.
        if (r != 0 && errno == EINPROGRESS && WaitFor(fd, POLLOUT, kConnectTimeoutMs)) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            r = err == 0 ? 0 : -1;
        }
        if (r == 0) {
            // The handshake code expects a blocking socket; Relay switches it back to non-blocking
            // for itself.
            SetNonBlocking(fd, false);
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            result = fd;
        } else {
            close(fd);
        }
    }
    freeaddrinfo(found);
    return result;
}

// Moves bytes both ways until both directions have ended (or one side fails, or the tunnel
// stays idle too long), through a pipe per direction with splice(2), so the bytes never pass
// through user space. Each direction half-closes its target when its source ends.
uint64_t Relay(int a, int b) {
    // State of one direction. Bytes go from the source socket into the pipe and from there to the
    // target, and pending tracks what lies between.
    struct Direction {
        int from;
        int to;
        int pipeRead = -1;
        int pipeWrite = -1;
        size_t pending = 0;     // bytes in the pipe
        bool pipeFull = false; // the last splice in found no room
        bool ended = false;     // the source has ended
        bool closed = false;    // the target was half-closed
    };
    // Each socket is the source of one direction and the target of the other, so the loop below
    // merges the wishes of both directions into one event mask per socket.
    Direction dirs[2] = {{a, b}, {b, a}};
    for (Direction& d : dirs) {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            // Pipe ends still at -1 were not opened, so this closes exactly those made before the
            // failure.
            for (Direction& other : dirs) {
                if (other.pipeRead >= 0) close(other.pipeRead);
                if (other.pipeWrite >= 0) close(other.pipeWrite);
            }
            return 0;
        }
        d.pipeRead = fds[0];
        d.pipeWrite = fds[1];
    }
    // SPLICE_F_NONBLOCK covers the pipe side; a blocking socket could still stall one direction
    // and hold up the other.
    SetNonBlocking(a, true);
    SetNonBlocking(b, true);
    uint64_t moved = 0;
    const auto close_target = [](Direction& d) {
        // Waits for the pipe to drain, since shutting down earlier would cut off the last bytes.
        // The closed flag keeps shutdown from being repeated on later passes.
        if (d.ended && d.pending == 0 && !d.closed) {
            shutdown(d.to, SHUT_WR);
            d.closed = true;
        }
    };
    for (;;) {
        short events_a = 0;
        short events_b = 0;
        for (Direction& d : dirs) {
            short& read_side = d.from == a ? events_a : events_b;
            short& write_side = d.to == a ? events_a : events_b;
            // With a full pipe, unread socket data would make poll return at once, again and
            // again, with nothing to do. POLLOUT is likewise requested just while bytes wait,
            // because an idle socket is usually writable.
            if (!d.ended && !d.pipeFull) read_side |= POLLIN;
            if (d.pending > 0) write_side |= POLLOUT;
        }
        // A full pipe implies pending bytes, because any successful splice out clears pipeFull. No
        // events therefore means that both sources have ended and both pipes are empty.
        if (events_a == 0 && events_b == 0) break;  // both directions are over
        // poll skips a negative descriptor. Without this, a hang-up would be reported even for a
        // socket with no requested events, and the loop would spin.
        pollfd fds[2] = {{events_a ? a : -1, events_a, 0}, {events_b ? b : -1, events_b, 0}};
        const int r = poll(fds, 2, kIdleTimeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        bool failed = false;
        for (Direction& d : dirs) {
            const pollfd& from = d.from == a ? fds[0] : fds[1];
            const pollfd& to = d.to == a ? fds[0] : fds[1];
            // Hang-up and error also lead to a splice, whose result tells a normal end (0) from a
            // failure.
            if (!d.ended && !d.pipeFull && (from.revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = splice(d.from, nullptr, d.pipeWrite, nullptr, kRelayChunk,
                                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (n > 0) {
                    d.pending += static_cast<size_t>(n);
                } else if (n == 0) {
                    d.ended = true;
                } else if (errno == EAGAIN) {
                    // With an empty pipe, EAGAIN can't mean a lack of room, so reading stays
                    // enabled. If the socket was in fact the side with nothing to give, the next
                    // splice out clears the flag.
                    d.pipeFull = d.pending > 0;  // the socket had data: the pipe is full
                } else if (errno != EINTR) {
                    failed = true;
                }
            }
            // Bytes usually leave one pass after they arrive: 500 bytes read now set pending to
            // 500, the next poll asks for POLLOUT, and the splice then takes pending to 0 and adds
            // 500 to moved.
            if (d.pending > 0 && (to.revents & (POLLOUT | POLLHUP | POLLERR))) {
                const ssize_t n = splice(d.pipeRead, nullptr, d.to, nullptr, d.pending,
                                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (n > 0) {
                    d.pending -= static_cast<size_t>(n);
                    d.pipeFull = false;
                    moved += static_cast<uint64_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    failed = true;
                }
            }
            close_target(d);
        }
        if (failed) break;
    }
    // Bytes still in a pipe after a failure or timeout are dropped and not counted. The sockets
    // stay open here, as the callers' CFd objects own them.
    for (Direction& d : dirs) {
        close(d.pipeRead);
        close(d.pipeWrite);
    }
    return moved;
}

std::string Lower(std::string text) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be, hence the cast.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// host:port or [v6]:port; defaultPort when no port is given.
bool SplitHostPort(const std::string& text, const std::string& defaultPort, std::string* host,
                   std::string* port) {
    if (text.empty()) return false;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8080" gives "::1"
    // and "8080".
    if (text[0] == '[') {
        const size_t close_at = text.find(']');
        if (close_at == std::string::npos) return false;
        *host = text.substr(1, close_at - 1);
        // Text after the bracket that doesn't start with a colon yields an empty port, which the
        // final check rejects.
        const std::string rest = text.substr(close_at + 1);
        *port = rest.empty() ? defaultPort : (rest[0] == ':' ? rest.substr(1) : std::string());
    } else {
        const size_t colon = text.rfind(':');
        *host = colon == std::string::npos ? text : text.substr(0, colon);
        *port = colon == std::string::npos ? defaultPort : text.substr(colon + 1);
    }
    // Also rejects "host:", whose port is empty. The outputs have been written even when this
    // returns false, so callers must test the result.
    return !host->empty() && !port->empty() && port->find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool CUpstreamProxies::Start(const std::string& address, int socks5Port, int httpPort,
                             Credentials accepted, std::string* error) {
    // Stored before the threads start, which lets Accepts read it without a lock.
    accepted_ = std::move(accepted);
    int listeners[2] = {-1, -1};
    const int wanted[2] = {socks5Port, httpPort};
    for (int i = 0; i < 2; ++i) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(wanted[i]));
        // Both passes use the same address, so a bad one is caught in the first, before any socket
        // exists.
        if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
            *error = "not an IPv4 address: " + address;
            return false;
        }
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Lets a restarted process bind the port while old connections linger in TIME_WAIT.
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(fd, 512) != 0) {
            *error = std::string("cannot listen for the ") + (i == 0 ? "SOCKS5" : "HTTP") +
                     " upstream on " + address + ":" + std::to_string(wanted[i]) + ": " +
                     std::strerror(errno);
            // Comes after the message is built, because close may change errno. The first listener
            // is closed too, so a failed Start leaves neither port open.
            if (fd >= 0) close(fd);
            if (listeners[0] >= 0) close(listeners[0]);
            return false;
        }
        // Reads back the port really bound: for a wanted port of 0 the system has chosen one, and
        // Socks5Port and HttpPort must report that.
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        (i == 0 ? socks5Port_ : httpPort_) = ntohs(addr.sin_port);
        listeners[i] = fd;
    }
    std::thread([this, fd = listeners[0]] { AcceptLoop(fd, true); }).detach();
    std::thread([this, fd = listeners[1]] { AcceptLoop(fd, false); }).detach();
    return true;
}

void CUpstreamProxies::AcceptLoop(int listener, bool socks5) {
    for (;;) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: wait for tunnels to end instead of spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        // Over the limit the client is accepted and dropped at once, rather than left waiting in
        // the listen queue.
        if (openConnections_.load() >= kMaxConnections) {
            close(client);
            continue;
        }
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Raised before the thread exists, so that its decrement can't run first and the next
        // check already sees this connection.
        ++openConnections_;
        try {
            std::thread([this, client, socks5] {
                if (socks5) {
                    ServeSocks5(client);
                } else {
                    ServeHttp(client);
                }
                --openConnections_;
            }).detach();
        } catch (const std::system_error&) {
            // The thread didn't start, so no CFd took over the client: both the count and the
            // descriptor must be undone here.
            --openConnections_;
            close(client);
        }
    }
}

// Compares both parts exactly; an empty list refuses everyone.
bool CUpstreamProxies::Accepts(const std::string& user, const std::string& password) const {
    for (const auto& [u, p] : accepted_) {
        if (u == user && p == password) return true;
    }
    return false;
}

// Takes ownership of clientFd, so every return closes it. The steps follow the protocol's fixed
// order: methods, password, request, reply, relay.
void CUpstreamProxies::ServeSocks5(int clientFd) {
    CFd client(clientFd);
    unsigned char head[2];
    if (!ReadExact(client.get(), head, 2) || head[0] != 5 || head[1] == 0) return;
    // The count is a single byte, so 255 entries fit any value of it.
    unsigned char methods[255];
    if (!ReadExact(client.get(), methods, head[1])) return;
    bool offers_password = false;
    for (int i = 0; i < head[1]; ++i) offers_password |= methods[i] == 0x02;
    if (!offers_password) {
        // 0xFF tells the client that none of its methods is acceptable; clients that don't offer
        // the password method (2) count as refused.
        const unsigned char none[2] = {5, 0xFF};
        WriteAll(client.get(), none, 2);
        ++counters_.socks5Refused;
        return;
    }
    const unsigned char choose[2] = {5, 0x02};
    if (!WriteAll(client.get(), choose, 2)) return;

    // RFC 1929: version 1, name, password.
    unsigned char version = 0;
    unsigned char length = 0;
    std::string user;
    std::string password;
    if (!ReadExact(client.get(), &version, 1) || version != 1 || !ReadExact(client.get(), &length, 1)) return;
    // The length is one byte, so name and password hold at most 255 bytes each; zero is allowed
    // and leaves the string empty.
    user.resize(length);
    if (length && !ReadExact(client.get(), user.data(), length)) return;
    if (!ReadExact(client.get(), &length, 1)) return;
    password.resize(length);
    if (length && !ReadExact(client.get(), password.data(), length)) return;
    if (!Accepts(user, password)) {
        const unsigned char refused[2] = {1, 1};
        WriteAll(client.get(), refused, 2);
        ++counters_.socks5Refused;
        return;
    }
    const unsigned char accepted[2] = {1, 0};
    if (!WriteAll(client.get(), accepted, 2)) return;

    // Version, command, a reserved byte and the address type, which decides how many bytes follow.
    unsigned char request[4];
    if (!ReadExact(client.get(), request, 4) || request[0] != 5) return;
    std::string host;
    if (request[3] == 1) {
        unsigned char v4[4];
        char text[INET_ADDRSTRLEN];
        if (!ReadExact(client.get(), v4, 4)) return;
        // Turned into text so that numeric addresses and names take the same path through
        // ConnectTo.
        host = inet_ntop(AF_INET, v4, text, sizeof text);
    } else if (request[3] == 3) {
        if (!ReadExact(client.get(), &length, 1) || length == 0) return;
        host.resize(length);
        if (!ReadExact(client.get(), host.data(), length)) return;
    } else if (request[3] == 4) {
        unsigned char v6[16];
        char text[INET6_ADDRSTRLEN];
        if (!ReadExact(client.get(), v6, 16)) return;
        host = inet_ntop(AF_INET6, v6, text, sizeof text);
    } else {
        const unsigned char bad[10] = {5, 8, 0, 1, 0, 0, 0, 0, 0, 0};
        WriteAll(client.get(), bad, sizeof bad);
        return;
    }
    unsigned char port_bytes[2];
    if (!ReadExact(client.get(), port_bytes, 2)) return;
    // Tested after the address and port are read, so the request is fully consumed before the
    // refusal; closing with unread input can reset the connection and lose the reply.
    if (request[1] != 1) {  // CONNECT only
        const unsigned char bad[10] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
        WriteAll(client.get(), bad, sizeof bad);
        return;
    }
    // High byte first: 0x01 0xBB gives 256 + 187 = 443.
    const int port = port_bytes[0] << 8 | port_bytes[1];
    CFd target(ConnectTo(host, std::to_string(port)));
    if (target.get() < 0) {
        ++counters_.connectFailed;
        // Code 5 goes out for each kind of connect failure, including a name that doesn't resolve.
        const unsigned char refused[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
        WriteAll(client.get(), refused, sizeof refused);
        return;
    }
    unsigned char reply[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (getsockname(target.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0 &&
        bound.sin_family == AF_INET) {
        std::memcpy(reply + 4, &bound.sin_addr, 4);
        std::memcpy(reply + 8, &bound.sin_port, 2);
    }
    if (!WriteAll(client.get(), reply, sizeof reply)) return;
    ++counters_.socks5Accepted;
    counters_.bytesRelayed += Relay(client.get(), target.get());
}

// Owns clientFd like ServeSocks5. It serves one request per connection, either as a tunnel or as a
// single forwarded request.
void CUpstreamProxies::ServeHttp(int clientFd) {
    CFd client(clientFd);
    std::string data;
    size_t header_end = std::string::npos;
    char chunk[4096];
    // Searches the whole buffer each time, because the blank line may be split between two reads.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHeader || !WaitFor(client.get(), POLLIN, kHandshakeTimeoutMs)) return;
        const ssize_t n = recv(client.get(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.append(chunk, static_cast<size_t>(n));
    }
    // Bytes read past the headers, such as the start of a body; Relay can't see them any more, so
    // they are sent to the target before it runs.
    const std::string rest = data.substr(header_end + 4);
    // Keeps the last header's line end, so every line in head ends in CRLF and the search in the
    // loop below succeeds each time.
    const std::string head = data.substr(0, header_end + 2);

    // Request line and headers.
    const size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) {
        WriteText(client.get(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const std::string method = line.substr(0, sp1);
    const std::string target_text = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = line.substr(sp2 + 1);
    std::string authorization;
    std::string forwarded_headers;
    for (size_t at = line_end + 2; at < head.size();) {
        const size_t end = head.find("\r\n", at);
        const std::string header = head.substr(at, end - at);
        at = end + 2;
        const size_t colon = header.find(':');
        const std::string name = Lower(header.substr(0, colon));
        if (name == "proxy-authorization") {
            authorization = header.substr(colon + 1);
            authorization.erase(0, authorization.find_first_not_of(' '));
        } else if (name != "proxy-connection" && name != "connection" && name != "keep-alive") {
            // The proxy credentials and the connection headers stay out of this list: they concern
            // the hop to this proxy, and the request built below sets its own Connection header.
            forwarded_headers += header + "\r\n";
        }
    }

    std::string user;
    std::string password;
    if (authorization.size() > 6 && strncasecmp(authorization.c_str(), "Basic ", 6) == 0) {
        const std::string decoded = services::Base64Decode(authorization.substr(6));
        // Splits at the first colon, so a password may contain colons: "ann:a:b" gives "ann" and
        // "a:b".
        const size_t colon = decoded.find(':');
        if (colon != std::string::npos) {
            user = decoded.substr(0, colon);
            password = decoded.substr(colon + 1);
        }
    }
    // A missing or malformed header leaves both strings empty, which passes just if the list holds
    // an empty pair.
    if (!Accepts(user, password)) {
        ++counters_.httpRefused;
        WriteText(client.get(),
                  "HTTP/1.1 407 Proxy Authentication Required\r\n"
                  "Proxy-Authenticate: Basic realm=\"tarvel-sim\"\r\n"
                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }

    std::string host;
    std::string port;
    std::string first_bytes;
    if (method == "CONNECT") {
        if (!SplitHostPort(target_text, "443", &host, &port)) {
            WriteText(client.get(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
    } else {
        // An absolute-URI request: forward it once, in origin form, and close afterwards.
        const std::string scheme = "http://";
        if (Lower(target_text.substr(0, scheme.size())) != scheme) {
            WriteText(client.get(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const size_t slash = target_text.find('/', scheme.size());
        const std::string authority = target_text.substr(
            scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
        const std::string path = slash == std::string::npos ? "/" : target_text.substr(slash);
        if (!SplitHostPort(authority, "80", &host, &port)) {
            WriteText(client.get(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        // Connection: close asks the target to end the connection after its response, which lets
        // Relay finish.
        first_bytes = method + " " + path + " " + version + "\r\n" + forwarded_headers +
                      "Connection: close\r\n\r\n";
    }
    CFd target(ConnectTo(host, port));
    if (target.get() < 0) {
        ++counters_.connectFailed;
        // Content-Length must match the body text: 25 characters plus CRLF make 27.
        WriteText(client.get(),
                  "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 27\r\n"
                  "Connection: close\r\n\r\nthe target did not answer\r\n");
        return;
    }
    ++counters_.httpAccepted;
    // Must go out before any relayed byte, since the client takes whatever follows this reply as
    // tunnel data. A plain request gets its status line from the target instead.
    if (method == "CONNECT") {
        if (!WriteText(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    }
    // For CONNECT first_bytes is empty, and rest holds whatever the client sent early. These bytes
    // don't enter bytesRelayed, which counts what Relay moves.
    if (!WriteText(target.get(), first_bytes + rest)) return;
    counters_.bytesRelayed += Relay(client.get(), target.get());
}

}  // namespace tarvel::sim
