/*
 * Runs the gates' listeners and carries their connections. Listen binds a port and starts a
 * detached AcceptLoop thread for it, and that loop gives each accepted client a thread of its own,
 * which either plays a failing SOCKS5 login or joins the client to the upstream. The map of gates,
 * their listeners and their sets of open sockets are shared under mutex_. Set stops a gate by
 * shutting sockets down, and the threads that own those sockets wake, notice and close them. The
 * detached threads use the object, so it has to outlive them.
 */
#include "proxy_gates.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tarvel::sim {
namespace {

// Limit for each single wait in ReadSome, not for a whole handshake: every piece that arrives
// starts a new 10 seconds.
constexpr int kHandshakeMs = 10000;

// Succeeds only with exactly n bytes; a timeout, an error or an early end of the stream gives
// false. With n = 0 it returns true without touching the socket, which lets Refuse accept an empty
// username or password.
bool ReadSome(int fd, char* data, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kHandshakeMs) <= 0) return false;
        const ssize_t r = recv(fd, data + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

int ConnectTo(const std::string& host, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    // inet_pton takes only a dotted IPv4 address, so a host name ends here with -1 and no lookup.
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Moves bytes both ways until either side ends.
void Pump(int a, int b) {
    char buf[64 * 1024];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // A hangup or error also leads to recv, whose result of 0 or less then ends the pump.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            const int to = p[1 - i].fd;
            // send may take only a part: of 1000 bytes it may accept 600, and the next pass sends
            // the 400 from buf + 600. Nothing more is read until the block is out, so a slow
            // receiver slows the sender.
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t w = send(to, buf + sent, size_t(n - sent), MSG_NOSIGNAL);
                if (w <= 0) return;
                sent += w;
            }
        }
    }
}

}  // namespace

bool CProxyGates::ParseMode(const std::string& word, Mode* mode) {
    if (word == "serve") *mode = Mode::kServe;
    else if (word == "refuse") *mode = Mode::kRefuse;
    else if (word == "stop") *mode = Mode::kStopped;
    else return false;
    return true;
}

bool CProxyGates::Listen(int port, Gate& gate) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    // Lets a stopped gate take its old port again while earlier connections still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return false;
    }
    gate.listener = fd;
    // With port 0 the kernel picks the port, and getsockname has written it to addr; AcceptLoop
    // needs this real number to find its gate.
    const int bound = ntohs(addr.sin_port);
    std::thread([this, bound, fd] { AcceptLoop(bound, fd); }).detach();
    return true;
}

int CProxyGates::Open() {
    // Held until the gate is in gates_. The accept thread is already running by then, and a quick
    // client would otherwise make it look up a port that has no entry.
    std::lock_guard lock(mutex_);
    auto gate = std::make_shared<Gate>();
    if (!Listen(0, *gate)) return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(gate->listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    gates_[port] = gate;
    return port;
}

std::vector<int> CProxyGates::Ports() {
    std::lock_guard lock(mutex_);
    std::vector<int> ports;
    for (const auto& [port, gate] : gates_) ports.push_back(port);
    return ports;
}

bool CProxyGates::Set(int port, Mode mode) {
    std::lock_guard lock(mutex_);
    auto it = gates_.find(port);
    if (it == gates_.end()) return false;
    Gate& gate = *it->second;
    if (mode == Mode::kStopped) {
        if (gate.listener >= 0) {
            // shutdown wakes the accept loop, which then closes the listener itself.
            shutdown(gate.listener, SHUT_RDWR);
            gate.listener = -1;
        }
        // Shut down, not closed: the connection's thread sees the end of its stream and does the
        // closing, so no descriptor number is freed while that thread still uses it.
        for (int fd : gate.open) shutdown(fd, SHUT_RDWR);
    } else if (gate.listener < 0 && !Listen(port, gate)) {
        return false;
    }
    // A connection thread looks at the mode once, at its start, so a change between serve and
    // refuse leaves running connections as they are.
    gate.mode = mode;
    return true;
}

void CProxyGates::AcceptLoop(int port, int listener) {
    for (;;) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            {
                std::lock_guard lock(mutex_);
                auto it = gates_.find(port);
                if (it != gates_.end() && it->second->listener == listener) continue;  // still ours
            }
            close(listener);
            return;
        }
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard lock(mutex_);
            gate = gates_[port];
            // Set may have stopped the gate between accept and this lock. The listener number
            // identifies the loop, because this loop alone closes it and the number can't be
            // reused before that.
            if (gate->listener != listener) {
                close(client);
                close(listener);
                return;
            }
            gate->open.insert(client);
        }
        std::thread([this, port, client, gate] {
            if (gate->mode == Mode::kRefuse) Refuse(client);
            else Serve(port, client);
            // Erasing and closing under one lock keeps Set from shutting down a number that
            // already belongs to another socket.
            std::lock_guard lock(mutex_);
            gate->open.erase(client);
            close(client);
        }).detach();
    }
}

void CProxyGates::Serve(int /*port*/, int client) {
    const int upstream = ConnectTo(host_, upstreamPort_);
    // The client is not closed here; the thread in AcceptLoop does that after either handler
    // returns.
    if (upstream < 0) return;
    Pump(client, upstream);
    close(upstream);
}

void CProxyGates::Refuse(int client) {
    char head[2];
    if (!ReadSome(client, head, 2) || head[0] != 5) return;
    char methods[255];
    // The cast keeps lengths above 127 positive: a byte of 200 is -56 as a signed char. The
    // largest length, 255, fits both methods and skip.
    if (!ReadSome(client, methods, size_t(uint8_t(head[1])))) return;
    // Chooses username and password (method 2) whatever the client offered, so that it goes on to
    // send credentials for the refusal below.
    if (send(client, "\x05\x02", 2, MSG_NOSIGNAL) != 2) return;
    char ver[2];
    if (!ReadSome(client, ver, 2)) return;
    char skip[256];
    if (!ReadSome(client, skip, size_t(uint8_t(ver[1])))) return;
    char plen;
    if (!ReadSome(client, &plen, 1) || !ReadSome(client, skip, size_t(uint8_t(plen)))) return;
    send(client, "\x01\x01", 2, MSG_NOSIGNAL);
}

}  // namespace tarvel::sim
