/*
 * Relays connections from one loopback port to one of two local servers, chosen by the client's
 * first byte. The constructor starts an accept thread, which gives each client its own thread to
 * pick the server and copy bytes both ways. The destructor sets the shared stop flag, then joins
 * them all.
 */
#include "port_mux.h"

#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvel::testing {
namespace {

// Copies both ways until either side ends or stop is set.
void Pump(int a, int b, const std::atomic<bool>& stop) {
    char buffer[64 * 1024];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stop.load()) {
        if (::poll(fds, 2, 200) < 0) return;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors go on to recv, whose result ends the copy; skipped, they would
            // keep poll returning at once.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            for (ssize_t sent = 0; sent < n;) {
                // send may take only part: with n 1000 and 600 taken, the next call sends 400 from
                // offset 600.
                const ssize_t w = ::send(fds[1 - i].fd, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (w <= 0) return;
                sent += w;
            }
        }
    }
}

}  // namespace

CPortMux::CPortMux(int tlsPort, int plainPort) : tlsPort_(tlsPort), plainPort_(plainPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0, so bind picks a free port, which getsockname reads back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
}

CPortMux::~CPortMux() {
    stop_.store(true);
    // Only the accept thread adds to threads_, so it must end before they are joined.
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    std::lock_guard hold(mutex_);
    for (std::thread& t : threads_) t.join();
}

void CPortMux::Accept() {
    while (!stop_.load()) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard hold(mutex_);
        threads_.emplace_back([this, client] { Serve(client); });
    }
}

void CPortMux::Serve(int client) {
    unsigned char first = 0;
    pollfd p{client, POLLIN, 0};
    // MSG_PEEK leaves the byte queued, so the chosen server still receives the whole stream.
    if (::poll(&p, 1, 10000) > 0 && ::recv(client, &first, 1, MSG_PEEK) == 1) {
        const bool tls = first == 0x16;  // TLS record type "handshake"
        (tls ? tls_ : plain_).fetch_add(1);
        const int server = ConnectLoopback(tls ? tlsPort_ : plainPort_);
        if (server >= 0) {
            Pump(client, server, stop_);
            ::close(server);
        }
    }
    ::close(client);
}

}  // namespace tarvel::testing
