// Load generator for relay measurements, with the two servers it needs beside it:
//   tarvel-loadgen origin PORT
//       HTTP origin: "GET /bytes?n=N" answers N bytes, anything else a 2-byte page; one thread,
//       epoll, bulk answers on a thread of their own.
//   tarvel-loadgen upstream PORT USER   (password from TARVEL_BENCH_PASSWORD)
//       SOCKS5 upstream with username/password that relays with splice(2) on one epoll thread
//       (pipes pooled, taken only while bytes move): a fast upstream for bulk measurements.
//   tarvel-loadgen fileorigin PORT
//       HTTP/1.1 origin as file servers behave: a 1 KiB page whose head and body leave in two
//       writes; the connection stays for the next request unless the request asks to close
//       (HTTP/1.1 "Connection: close", HTTP/1.0 without keep-alive). Nagle's algorithm is on for a
//       connection's first answer and off once the connection is used again, so a first answer
//       left on an open connection waits for the acknowledgement of its head.
//   tarvel-loadgen tx MODE PROXY_PORT ORIGIN_PORT CONCURRENCY SECONDS [USER]
//       transactions, a new connection each ("Connection: close"): prints
//       "tps=... p50_us=... p99_us=... errors=..."
//   tarvel-loadgen txka MODE PROXY_PORT ORIGIN_PORT CONCURRENCY SECONDS [USER]
//       the same with keep-alive: each of CONCURRENCY connections asks again and again
//   tarvel-loadgen bulk MODE PROXY_PORT ORIGIN_PORT BYTES [USER]
//       one download of BYTES through the proxy: prints "mbps=... seconds=..."
//   tarvel-loadgen idle MODE PROXY_PORT ORIGIN_PORT COUNT [USER]
//       opens COUNT tunnels, prints "ready N", holds them until standard input ends
// MODE: socks5 (no authentication), socks5auth (USER + TARVEL_BENCH_PASSWORD), connect (HTTP
// CONNECT), get (absolute-URI HTTP request). Everything runs on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int Listen(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
        perror("listen");
        exit(1);
    }
    return fd;
}

int Dial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool WriteAll(int fd, const void* p, size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n) {
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return false;
        }
        c += w;
        n -= size_t(w);
    }
    return true;
}

bool ReadExact(int fd, void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n) {
        ssize_t r = recv(fd, c, n, 0);
        if (r <= 0) return false;
        c += r;
        n -= size_t(r);
    }
    return true;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string Password() {
    const char* p = getenv("TARVEL_BENCH_PASSWORD");
    return p ? p : "";
}

// ---------------------------------------------------------------- origin

void BulkSend(int fd, uint64_t n) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    static char block[256 * 1024];
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n";
    if (WriteAll(fd, head.data(), head.size())) {
        while (n) {
            size_t k = size_t(std::min<uint64_t>(n, sizeof block));
            if (!WriteAll(fd, block, k)) break;
            n -= k;
        }
    }
    shutdown(fd, SHUT_WR);
    char sink[4096];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
    close(fd);
}

// Accepts on 127.0.0.1:port and calls on_readable(ep, fd) whenever a connection has bytes (or
// its end) to read: one thread, epoll. nodelay: accepted connections get TCP_NODELAY.
template <class OnReadable>
int ServeEpoll(int port, bool nodelay, OnReadable on_readable) {
    int lfd = Listen(port);
    SetNonBlocking(lfd);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN, {.fd = lfd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    epoll_event events[256];
    for (;;) {
        int n = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd != lfd) {
                on_readable(ep, fd);
                continue;
            }
            for (int c; (c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                int one = 1;
                if (nodelay) setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                epoll_event e{EPOLLIN, {.fd = c}};
                epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
            }
        }
    }
}

int RunOrigin(int port) {
    std::unordered_map<int, std::string> heads;
    static const char kPage[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    return ServeEpoll(port, true, [&](int ep, int fd) {
        char buf[4096];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
            if (r < 0 && errno == EAGAIN) return;
            epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            heads.erase(fd);
            close(fd);
            return;
        }
        std::string& h = heads[fd];
        h.append(buf, size_t(r));
        if (h.find("\r\n\r\n") == std::string::npos) return;
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        size_t p = h.find("/bytes?n=");
        uint64_t bytes = p == std::string::npos ? 0 : strtoull(h.c_str() + p + 9, nullptr, 10);
        heads.erase(fd);
        if (bytes) {
            std::thread(BulkSend, fd, bytes).detach();
        } else {
            WriteAll(fd, kPage, sizeof kPage - 1);
            shutdown(fd, SHUT_WR);
            // The client closes first; the socket is dropped when it reads the end.
            epoll_event e{EPOLLIN, {.fd = fd}};
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
            heads[fd] = "\r\n\r\n-done";
        }
    });
}

// Where the head in h ends (past its blank line), or npos.
size_t HeadEnd(const std::string& h) {
    size_t p = h.find("\r\n\r\n");
    return p == std::string::npos ? p : p + 4;
}

// True when the head has a Connection header listing `token` (lower-case, as the benchmark's
// clients and relays spell it).
bool ConnectionHas(const std::string& head, const char* token) {
    std::string lower = head;
    for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
    size_t p = lower.find("\r\nconnection:");
    return p != std::string::npos && lower.substr(p, lower.find('\r', p + 2) - p).find(token) != std::string::npos;
}

int RunFileOrigin(int port) {
    std::unordered_map<int, std::string> in;
    std::unordered_map<int, int> answered;
    const std::string body(1024, 'f');
    return ServeEpoll(port, false, [&](int ep, int fd) {
        char buf[4096];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EAGAIN) return;
        bool drop = r <= 0;
        std::string& h = in[fd];
        if (r > 0) h.append(buf, size_t(r));
        for (size_t end; !drop && (end = HeadEnd(h)) != std::string::npos;) {
            std::string head = h.substr(0, end);
            h.erase(0, end);
            if (answered[fd]++ == 1) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            const bool v10 = head.find(" HTTP/1.0\r\n") != std::string::npos;
            const bool close_after = ConnectionHas(head, "close") || (v10 && !ConnectionHas(head, "keep-alive"));
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n" + (close_after ? "Connection: close\r\n" : "") +
                                 "\r\n";
            // Small answers fit the socket's buffer: the writes do not block.
            drop = !WriteAll(fd, answer.data(), answer.size()) || !WriteAll(fd, body.data(), body.size()) || close_after;
        }
        if (drop) {
            epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            in.erase(fd);
            answered.erase(fd);
            close(fd);
        }
    });
}

// ---------------------------------------------------------------- upstream

struct Pump {
    int pr = -1, pw = -1;
    size_t pending = 0;
    bool eof = false;
};

struct Conn {
    int fd[2] = {-1, -1};  // 0 client, 1 target
    int stage = 0;         // 0 greeting, 1 auth, 2 request, 3 relay
    std::string in;
    Pump pump[2];          // 0: client -> target, 1: target -> client
    uint32_t ev[2] = {0, 0};
    std::chrono::steady_clock::time_point endedAt{};  // the first end of stream, either way
};

// A connection one of whose sides ended while the other stays silent is dropped this long after,
// as a proxy's own idle limit would: a far host that never closes (the soak's) would otherwise
// hold two descriptors here for good, until the upstream has none left for anyone.
constexpr auto kHalfOpenLimit = std::chrono::seconds(60);

std::vector<std::pair<int, int>> g_pipes;

bool TakePipe(Pump& p) {
    if (p.pr >= 0) return true;
    if (!g_pipes.empty()) {
        std::tie(p.pr, p.pw) = g_pipes.back();
        g_pipes.pop_back();
        return true;
    }
    int f[2];
    if (pipe2(f, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    fcntl(f[1], F_SETPIPE_SZ, 256 * 1024);
    p.pr = f[0];
    p.pw = f[1];
    return true;
}

void GivePipe(Pump& p) {
    if (p.pr < 0) return;
    if (p.pending == 0 && g_pipes.size() < 64) {
        g_pipes.emplace_back(p.pr, p.pw);
    } else {
        close(p.pr);
        close(p.pw);
    }
    p.pr = p.pw = -1;
}

int RunUpstream(int port, const std::string& user) {
    const std::string pass = Password();
    int lfd = Listen(port);
    SetNonBlocking(lfd);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event lev{EPOLLIN, {.u64 = 0}};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
    // Each fd is registered as fd + 1 (0 is the listener); its connection is found in owner.
    std::unordered_map<int, Conn*> owner;
    auto set_events = [&](Conn* c, int side, uint32_t want) {
        if (c->ev[side] == want) return;
        epoll_event e{want, {.u64 = uint64_t(c->fd[side]) + 1}};
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd[side], &e);
        c->ev[side] = want;
    };
    auto drop = [&](Conn* c) {
        for (int s = 0; s < 2; ++s) {
            if (c->fd[s] >= 0) {
                owner.erase(c->fd[s]);
                close(c->fd[s]);
            }
            GivePipe(c->pump[s]);
        }
        delete c;
    };
    auto refresh = [&](Conn* c) {
        // A side reads while its outgoing pump is empty, and waits to write while its incoming one is not.
        for (int s = 0; s < 2; ++s) {
            uint32_t want = 0;
            if (!c->pump[s].pending && !c->pump[s].eof) want |= EPOLLIN;
            if (c->pump[1 - s].pending) want |= EPOLLOUT;
            set_events(c, s, want);
        }
    };
    // Moves what it can in direction d; false when the connection is over.
    auto move = [&](Conn* c, int d) {
        Pump& p = c->pump[d];
        int in = c->fd[d], out = c->fd[1 - d];
        for (int rounds = 0; rounds < 64; ++rounds) {
            if (p.pending) {
                ssize_t n = splice(p.pr, nullptr, out, nullptr, p.pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (n > 0) {
                    p.pending -= size_t(n);
                    continue;
                }
                if (n < 0 && errno == EAGAIN) return true;
                return false;
            }
            if (p.eof) return true;
            if (!TakePipe(p)) return false;
            ssize_t n = splice(in, nullptr, p.pw, nullptr, 256 * 1024, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                p.pending = size_t(n);
                continue;
            }
            if (n == 0) {
                p.eof = true;
                if (c->endedAt == std::chrono::steady_clock::time_point{}) c->endedAt = std::chrono::steady_clock::now();
                GivePipe(p);
                shutdown(out, SHUT_WR);
                return !c->pump[1 - d].eof;
            }
            if (errno == EAGAIN) {
                GivePipe(p);
                return true;
            }
            return false;
        }
        return true;
    };
    auto handshake = [&](Conn* c) -> bool {
        std::string& in = c->in;
        for (;;) {
            if (c->stage == 0) {
                if (in.size() < 2 || in.size() < 2 + size_t(uint8_t(in[1]))) return true;
                if (in[0] != 5) return false;
                bool has_auth = memchr(in.data() + 2, 2, uint8_t(in[1])) != nullptr;
                in.erase(0, 2 + uint8_t(in[1]));
                WriteAll(c->fd[0], has_auth ? "\x05\x02" : "\x05\xff", 2);
                if (!has_auth) return false;
                c->stage = 1;
            } else if (c->stage == 1) {
                if (in.size() < 2) return true;
                size_t ul = uint8_t(in[1]);
                if (in.size() < 3 + ul || in.size() < 3 + ul + uint8_t(in[2 + ul])) return true;
                size_t pl = uint8_t(in[2 + ul]);
                bool ok = in.compare(2, ul, user) == 0 && ul == user.size() && pl == pass.size() &&
                          in.compare(3 + ul, pl, pass) == 0;
                in.erase(0, 3 + ul + pl);
                WriteAll(c->fd[0], ok ? "\x01\x00" : "\x01\x01", 2);
                if (!ok) return false;
                c->stage = 2;
            } else {
                if (in.size() < 5) return true;
                size_t alen = in[3] == 1 ? 4 : in[3] == 3 ? 1 + uint8_t(in[4]) : in[3] == 4 ? 16 : 0;
                if (!alen) return false;
                if (in.size() < 4 + alen + 2) return true;
                int port = (uint8_t(in[4 + alen]) << 8) | uint8_t(in[5 + alen]);
                in.erase(0, 6 + alen);
                int t = Dial(port);  // every target of the benchmark is on loopback
                if (t < 0) {
                    WriteAll(c->fd[0], "\x05\x05\x00\x01\0\0\0\0\0\0", 10);
                    return false;
                }
                WriteAll(c->fd[0], "\x05\x00\x00\x01\0\0\0\0\0\0", 10);
                SetNonBlocking(t);
                c->fd[1] = t;
                owner[t] = c;
                epoll_event e{EPOLLIN, {.u64 = uint64_t(t) + 1}};
                epoll_ctl(ep, EPOLL_CTL_ADD, t, &e);
                c->ev[1] = EPOLLIN;
                c->stage = 3;
                if (!in.empty()) WriteAll(t, in.data(), in.size());
                std::string().swap(in);
                return true;
            }
        }
    };
    epoll_event events[512];
    auto lastSweep = std::chrono::steady_clock::now();
    for (;;) {
        int n = epoll_wait(ep, events, 512, 1000);
        if (const auto now = std::chrono::steady_clock::now(); now - lastSweep >= std::chrono::seconds(1)) {
            lastSweep = now;
            std::unordered_set<Conn*> stale;
            for (const auto& [fd, c] : owner) {
                if (c->endedAt != std::chrono::steady_clock::time_point{} && now - c->endedAt > kHalfOpenLimit) stale.insert(c);
            }
            for (Conn* c : stale) drop(c);
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) {
                for (int fd; (fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto* c = new Conn;
                    c->fd[0] = fd;
                    owner[fd] = c;
                    epoll_event e{EPOLLIN, {.u64 = uint64_t(fd) + 1}};
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
                    c->ev[0] = EPOLLIN;
                }
                continue;
            }
            int fd = int(events[i].data.u64 - 1);
            auto it = owner.find(fd);
            if (it == owner.end()) continue;
            Conn* c = it->second;
            int side = fd == c->fd[0] ? 0 : 1;
            if (c->stage < 3) {
                char buf[1024];
                ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r < 0 && errno == EAGAIN) continue;
                if (r <= 0) {
                    drop(c);
                    continue;
                }
                c->in.append(buf, size_t(r));
                if (!handshake(c)) drop(c);
                continue;
            }
            bool ok = true;
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ok = move(c, side);
            if (ok && (events[i].events & EPOLLOUT)) ok = move(c, 1 - side);
            if (!ok || (c->pump[0].eof && c->pump[1].eof && !c->pump[0].pending && !c->pump[1].pending)) {
                drop(c);
                continue;
            }
            refresh(c);
        }
    }
}

// ---------------------------------------------------------------- client side

enum class Mode { Socks5, Socks5Auth, Connect, Get };

bool ParseMode(const char* s, Mode& m) {
    std::string v = s;
    if (v == "socks5") m = Mode::Socks5;
    else if (v == "socks5auth") m = Mode::Socks5Auth;
    else if (v == "connect") m = Mode::Connect;
    else if (v == "get") m = Mode::Get;
    else return false;
    return true;
}

struct Target {
    Mode mode;
    int proxy_port;
    int origin_port;
    std::string user, pass;
};

// Opens a connection through the proxy; for Get mode only connects. -1 on failure.
int OpenTunnel(const Target& t) {
    int fd = Dial(t.proxy_port);
    if (fd < 0) return -1;
    char buf[512];
    if (t.mode == Mode::Socks5 || t.mode == Mode::Socks5Auth) {
        bool auth = t.mode == Mode::Socks5Auth;
        if (!WriteAll(fd, auth ? "\x05\x01\x02" : "\x05\x01\x00", 3) || !ReadExact(fd, buf, 2) || buf[1] != (auth ? 2 : 0))
            goto fail;
        if (auth) {
            std::string a = std::string(1, '\x01') + char(t.user.size()) + t.user + char(t.pass.size()) + t.pass;
            if (!WriteAll(fd, a.data(), a.size()) || !ReadExact(fd, buf, 2) || buf[1] != 0) goto fail;
        }
        unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(t.origin_port >> 8), uint8_t(t.origin_port & 0xff)};
        if (!WriteAll(fd, req, 10) || !ReadExact(fd, buf, 10) || buf[1] != 0) goto fail;
    } else if (t.mode == Mode::Connect) {
        std::string r = "CONNECT 127.0.0.1:" + std::to_string(t.origin_port) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(t.origin_port) + "\r\n\r\n";
        if (!WriteAll(fd, r.data(), r.size())) goto fail;
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, buf, 1, 0);  // byte by byte: nothing of the tunnel may be eaten
            if (n <= 0) goto fail;
            head.append(buf, 1);
        }
        if (head.compare(9, 3, "200") != 0) goto fail;
    }
    return fd;
fail:
    close(fd);
    return -1;
}

std::string Request(const Target& t, const std::string& path, bool keep_alive = false) {
    std::string host = "127.0.0.1:" + std::to_string(t.origin_port);
    std::string target = t.mode == Mode::Get ? "http://" + host + path : path;
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + (keep_alive ? "" : "Connection: close\r\n") +
           "\r\n";
}

// Reads one answer, its head and then the body its Content-Length announces, as a browser does
// (it does not wait for the connection to end). False unless it was a complete 200 answer.
bool ReadAnswer(int fd, std::string& got) {
    got.clear();
    char buf[4096];
    size_t end;
    while ((end = HeadEnd(got)) == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, size_t(n));
    }
    if (got.compare(0, 12, "HTTP/1.1 200") != 0 && got.compare(0, 12, "HTTP/1.0 200") != 0) return false;
    std::string lower = got.substr(0, end);
    for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
    size_t p = lower.find("\r\ncontent-length:");
    if (p == std::string::npos) return false;
    const size_t want = end + size_t(strtoull(lower.c_str() + p + 17, nullptr, 10));
    while (got.size() < want) {
        ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
        if (n <= 0) return false;
        got.append(buf, size_t(n));
    }
    return got.size() == want;
}

// keep_alive: each thread keeps its connection for its next request (a new one after a failure).
int RunTx(const Target& t, int concurrency, double seconds, bool keep_alive) {
    std::atomic<bool> stop{false};
    std::atomic<long> errors{0};
    std::vector<std::vector<uint32_t>> lat{size_t(concurrency)};
    std::vector<std::thread> threads;
    const std::string req = Request(t, "/", keep_alive);
    for (int i = 0; i < concurrency; ++i) {
        threads.emplace_back([&, i] {
            std::string got;
            int fd = -1;
            while (!stop.load(std::memory_order_relaxed)) {
                auto t0 = Clock::now();
                if (fd < 0) fd = OpenTunnel(t);
                bool ok = fd >= 0 && WriteAll(fd, req.data(), req.size()) && ReadAnswer(fd, got);
                if (fd >= 0 && (!ok || !keep_alive)) {
                    close(fd);
                    fd = -1;
                }
                if (!ok) {
                    ++errors;
                    continue;
                }
                lat[size_t(i)].push_back(
                    uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
            }
            if (fd >= 0) close(fd);
        });
    }
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& th : threads) th.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<uint32_t> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double q) { return all.empty() ? 0u : all[std::min(all.size() - 1, size_t(q * double(all.size())))]; };
    printf("tps=%.0f p50_us=%u p99_us=%u count=%zu errors=%ld\n", double(all.size()) / elapsed, pct(0.50), pct(0.99),
           all.size(), errors.load());
    return all.empty() ? 1 : 0;
}

int RunBulk(const Target& t, uint64_t bytes) {
    auto t0 = Clock::now();
    int fd = OpenTunnel(t);
    if (fd < 0) {
        fprintf(stderr, "tunnel failed\n");
        return 1;
    }
    std::string req = Request(t, "/bytes?n=" + std::to_string(bytes));
    WriteAll(fd, req.data(), req.size());
    static char buf[256 * 1024];
    uint64_t got = 0;
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got += uint64_t(n);
    close(fd);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (got < bytes) {
        fprintf(stderr, "short transfer: %llu of %llu\n", (unsigned long long)got, (unsigned long long)bytes);
        return 1;
    }
    printf("mbps=%.1f seconds=%.3f bytes=%llu\n", double(bytes) / s / 1e6, s, (unsigned long long)bytes);
    return 0;
}

int RunIdle(const Target& t, int count) {
    std::vector<int> fds;
    fds.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        int fd = OpenTunnel(t);
        if (fd < 0) {
            fprintf(stderr, "tunnel %d failed\n", i);
            break;
        }
        if (t.mode == Mode::Get) {  // an absolute-URI connection opens its tunnel with a request
            std::string req = "GET http://127.0.0.1:" + std::to_string(t.origin_port) +
                              "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            WriteAll(fd, req.data(), req.size());
        }
        fds.push_back(fd);
    }
    printf("ready %zu\n", fds.size());
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    for (int fd : fds) close(fd);
    return fds.size() == size_t(count) ? 0 : 1;
}

int Usage() {
    fprintf(stderr,
            "usage: tarvel-loadgen origin PORT | fileorigin PORT | upstream PORT USER |\n"
            "       tx|txka MODE PROXY ORIGIN CONCURRENCY SECONDS [USER] | bulk MODE PROXY ORIGIN BYTES [USER] |\n"
            "       idle MODE PROXY ORIGIN COUNT [USER]   (password from TARVEL_BENCH_PASSWORD)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    std::string cmd = argv[1];
    if (cmd == "origin") return RunOrigin(atoi(argv[2]));
    if (cmd == "fileorigin") return RunFileOrigin(atoi(argv[2]));
    if (cmd == "upstream") return argc < 4 ? Usage() : RunUpstream(atoi(argv[2]), argv[3]);
    if (argc < 6) return Usage();
    Target t;
    if (!ParseMode(argv[2], t.mode)) return Usage();
    t.proxy_port = atoi(argv[3]);
    t.origin_port = atoi(argv[4]);
    const bool tx = cmd == "tx" || cmd == "txka";
    int extra = tx ? 7 : 6;
    if (argc > extra) t.user = argv[extra];
    t.pass = Password();
    if (tx) return argc < 7 ? Usage() : RunTx(t, atoi(argv[5]), atof(argv[6]), cmd == "txka");
    if (cmd == "bulk") return RunBulk(t, strtoull(argv[5], nullptr, 10));
    if (cmd == "idle") return RunIdle(t, atoi(argv[5]));
    return Usage();
}
