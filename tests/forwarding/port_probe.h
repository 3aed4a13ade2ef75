// Helpers for tests that need real sockets on loopback and blocks of free ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <stdexcept>
#include <string>

#include "forwarding/port_table.h"
#include "support/sockets.h"
#include "support/wait_until.h"

namespace tarvel::testing {

// A socket bound (and for TCP listening) on 127.0.0.1:port; closed on destruction.
class CHeldSocket {
public:
    CHeldSocket(int type, uint16_t port) {
        fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            (type == SOCK_STREAM && ::listen(fd_, 16) != 0)) {
            Close();
            return;
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~CHeldSocket() { Close(); }
    CHeldSocket(const CHeldSocket&) = delete;
    CHeldSocket& operator=(const CHeldSocket&) = delete;
    bool Ok() const { return fd_ >= 0; }
    uint16_t Port() const { return port_; }
    int Fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Where test blocks are looked for by default: below the kernel's ephemeral range (32768 and up
// here), where the thousands of TIME_WAIT connections a load test leaves behind never land, and
// below the client's own range (30000 and up), above the local API's (21100 and up).
inline constexpr uint16_t kBelowEphemeralLow = 22000;
inline constexpr uint16_t kBelowEphemeralHigh = 29000;

// First port of a block of n consecutive ports that the system tables show free, searched from a
// random place in [low, high) so that concurrent test programs rarely meet.
inline uint16_t FindFreeBlock(int n, uint16_t low = kBelowEphemeralLow, uint16_t high = kBelowEphemeralHigh) {
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<int> pick(low, high - n - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto start = static_cast<uint16_t>(pick(gen));
        const auto scan = forwarding::ScanPorts(start, static_cast<uint16_t>(start + n));
        bool allFree = true;
        for (const auto& [port, free] : scan) allFree = allFree && free;
        if (allFree) return start;
    }
    throw std::runtime_error("no free block of ports");
}

// True once something accepts connections on 127.0.0.1:port (a server started on a thread of
// its own listens a moment later), false when nothing did within the limit.
inline bool WaitUntilListening(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitUntil(
        [port] {
            const int fd = ConnectLoopback(port);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        },
        limit);
}

}  // namespace tarvel::testing
