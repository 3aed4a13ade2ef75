// A SOCKS5 upstream whose far side is silent: it completes the handshake (any username and
// password), then reads and drops what the relay sends and never answers nor closes, as a far
// server that accepts and goes quiet. Without the SOCKS5 part it is that far server itself. One
// thread for all its connections.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace tarvel::enginetest {

class CSilentUpstream {
public:
    explicit CSilentUpstream(bool socks5 = true);
    ~CSilentUpstream();
    int Port() const { return port_; }
    // Tunnels that have received at least one byte past their handshake.
    int TunnelsWithBytes() const { return withBytes_.load(); }

private:
    void Run();
    const bool socks5_;
    int listenFd_ = -1, epollFd_ = -1, wakeFd_ = -1, port_ = 0;
    std::atomic<int> withBytes_{0};
    std::thread thread_;
};

// Sockets of this process that belong to a relay session on relayPort with its upstream at
// upstreamPort: accepted on the relay's port (not the listener) or connected to the upstream. The
// kernel's tables are no snapshot: a socket closed or opened during the read may be missed.
int RelaySockets(int relayPort, int upstreamPort);

}  // namespace tarvel::enginetest
