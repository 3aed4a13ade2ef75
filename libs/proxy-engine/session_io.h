// Small helpers the session's role files share.
#pragma once

#include <unistd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "session.h"

namespace tarvel::engine::sessionio {

// Non-blocking for our own receive and splice calls; TCP_NODELAY so that a forwarded request or
// answer leaves at once. A connection accepted by the engine has TCP_NODELAY from its listening
// socket. Both kinds of socket are closed on exec from their creation (accept4, OpenStream): a
// program the client starts must not inherit a connection and keep it open after the tunnel ends.
inline void Tune(tcp::socket& s, bool nodelay) {
    boost::system::error_code ec;
    if (nodelay) s.set_option(tcp::no_delay(true), ec);
    // Each call is a system call even when the descriptor is non-blocking already.
    if (!s.native_non_blocking()) s.native_non_blocking(true, ec);
}

// Acknowledges what the socket has received at once instead of after the delayed-ACK timer. An
// upstream that writes an answer in pieces with Nagle's algorithm on (a head, then its body) holds
// the next piece until the first is acknowledged: without this, ~40 ms per answer.
inline void AckAtOnce(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Opens s as a new TCP socket of protocol, closed on exec (Asio's open has no SOCK_CLOEXEC).
inline bool OpenStream(tcp::socket& s, const tcp& protocol) {
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    boost::system::error_code ec;
    s.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return !ec;
}

// Frees a buffer's memory, not only its contents.
inline void Release(std::string& s) { std::string().swap(s); }

inline int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace tarvel::engine::sessionio
