#include "relay_fixture.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/wait_until.h"

extern char** environ;

namespace tarvel::enginetest {

using tarvel::testing::WaitUntil;

namespace fs = std::filesystem;

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binds to port 0 so that the kernel picks a free port, then reads the choice back with
// getsockname. On failure it returns -1 and leaves port as the caller set it.
int ListenAny(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Sends all n bytes or returns false; send may take only part, so the loop goes on from where it
// stopped. n == 0 is a success without a call.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // would by default end the whole test process.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

// The port is held only until the close here, so the caller should bind it soon. The result is 0
// when no listener could be opened.
int FreePort() {
    int port = 0;
    int fd = ListenAny(port);
    ::close(fd);
    return port;
}

// A probe is a real connection that the server sees open and close without data. It takes a new
// socket for each try, because a socket whose connect failed can't be relied on for another.
bool WaitForPort(int port) {
    return WaitUntil(
        [port] {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = Loopback(port);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            return ok;
        },
        std::chrono::seconds(5));
}

// ---- pattern ----

uint64_t CPattern::Next() {
    // An xorshift step: it permutes the non-zero 64-bit values, while a state of 0 would stay 0
    // for good, so the seed must not be 0.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
}

// Continues the byte stream where the last call stopped, so the split into calls doesn't change
// the bytes. word_ holds the current word and left_ its unused bytes: Fill of 10 bytes on a fresh
// word copies 8, takes 2 from the next word and leaves left_ at 6. The next call then starts in
// the byte loop and stays there to its end.
void CPattern::Fill(char* out, size_t n) {
    size_t i = 0;
    if (left_ == 0) {  // whole words at a time while aligned on the stream
        for (; i + 8 <= n; i += 8) {
            uint64_t w = Next();
            std::memcpy(out + i, &w, 8);  // little-endian: the same bytes as the loop below
        }
    }
    for (; i < n; ++i) {
        if (left_ == 0) {
            word_ = Next();
            left_ = 8;
        }
        out[i] = char(word_ & 0xff);
        word_ >>= 8;
        --left_;
    }
}

// Regenerates the expected bytes in blocks and compares them. The stream advances even when a
// block differs, so after false the object no longer marks the position of the mismatch.
bool CPattern::Check(const char* in, size_t n) {
    char buf[4096];
    while (n) {
        size_t k = std::min(n, sizeof buf);
        Fill(buf, k);
        if (std::memcmp(buf, in, k) != 0) return false;
        in += k;
        n -= k;
    }
    return true;
}

// ---- origin ----

COrigin::COrigin(std::string name, Writes writes) : name_(std::move(name)), writes_(writes) {
    // Two listeners on ports of their own: the first speaks HTTP, the second only counts what it
    // receives.
    listenFd_ = ListenAny(port_);
    rawFd_ = ListenAny(rawPort_);
    // The serving threads add the threads of their connections to threads_ under the mutex.
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this] { Serve(listenFd_, false); });
    threads_.emplace_back([this] { Serve(rawFd_, true); });
}

// The order matters: stop_ is set before the mutex is taken, and Serve tests it again under the
// same mutex. A connection is therefore either in openFds_ and shut down here, or refused by
// Serve. After this block threads_ no longer grows, so it can be walked without the lock.
COrigin::~COrigin() {
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    ::shutdown(rawFd_, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    ::close(listenFd_);
    ::close(rawFd_);
}

// Accepts until the listener is shut down and gives each connection a thread. An interrupted call
// or a client that gave up before accept is not a reason to stop; other errors end the loop.
void COrigin::Serve(int listen_fd, bool raw) {
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stop_) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        if (!raw) ++connections_;
        std::lock_guard lock(mutex_);
        if (stop_) {
            ::close(fd);
            return;
        }
        openFds_.push_back(fd);
        // The handler keeps an index, not a reference, since seen_ may move its elements when a
        // later connection is added.
        const size_t seen = seen_.size();
        if (!raw) seen_.emplace_back();
        threads_.emplace_back([this, fd, raw, seen] {
            raw ? HandleRaw(fd) : HandleHttp(fd, seen);
            std::lock_guard l(mutex_);
            // Removed from the list and closed under one lock: the destructor could otherwise shut
            // down a descriptor number that has since been given to another socket.
            std::erase(openFds_, fd);
            ::close(fd);
            if (!raw) seen_[seen].ended = true;
        });
    }
}

// Answers only after the client's direction has ended, so the client gets its answer only if a
// half-close travels through the relay while the way back stays open. Five bytes and an end give
// "read 5 bytes".
void COrigin::HandleRaw(int fd) {
    char buf[65536];
    size_t total = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        total += size_t(n);
    }
    std::string answer = "read " + std::to_string(total) + " bytes";
    WriteAll(fd, answer.data(), answer.size());
}

// Returns a copy made under the lock, as the connection threads go on changing the original.
std::vector<COrigin::CSeenConnection> COrigin::Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
}

// Serves requests one after another on a connection until the client ends it, a write fails or a
// request asks for close. Bytes read past the current request stay in the buffer for the next one,
// so pipelined requests work. The descriptor is closed by the thread's lambda in Serve, not here.
void COrigin::HandleHttp(int fd, size_t seen) {
    int one = 1;
    // Joined sends at once. Split leaves Nagle's algorithm on, so a small body written after the
    // head may wait until the head is acknowledged.
    if (writes_ == Writes::Joined) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in;
    char buf[65536];
    auto fill = [&]() {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, size_t(n));
        return true;
    };
    for (;;) {
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return;
        std::string head = in.substr(0, end + 4);
        in.erase(0, end + 4);
        // Header names are matched in a lower-case copy; the method and path are taken from the
        // original, where case counts.
        std::string lower = head;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        // Body: Content-Length or chunked.
        std::string body;
        if (auto p = lower.find("content-length:"); p != std::string::npos) {
            size_t len = std::stoul(lower.substr(p + 15));
            while (in.size() < len)
                if (!fill()) return;
            body = in.substr(0, len);
            in.erase(0, len);
        } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
            for (;;) {
                size_t eol;
                while ((eol = in.find("\r\n")) == std::string::npos)
                    if (!fill()) return;
                size_t size = std::stoul(in.substr(0, eol), nullptr, 16);
                // Waits for the size line, the data and the line end after it. For
                // "5\r\nhello\r\n" eol is 1 and size 5, so 1 + 2 + 5 + 2 = 10 bytes are needed.
                // The last chunk "0\r\n\r\n" takes 5, which also removes the blank line before the
                // next request.
                while (in.size() < eol + 2 + size + 2)
                    if (!fill()) return;
                body.append(in, eol + 2, size);
                in.erase(0, eol + 2 + size + 2);
                if (size == 0) break;
            }
        }
        // For "GET /x HTTP/1.1" the blanks are at 3 and 6, which gives the method "GET" and the
        // path "/x".
        size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        std::string method = head.substr(0, sp1), path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        bool close = lower.find("connection: close") != std::string::npos;
        {
            std::string connection;
            if (size_t p = lower.find("\r\nconnection:"); p != std::string::npos) {
                size_t from = lower.find_first_not_of(' ', p + 14);
                connection = lower.substr(from, lower.find('\r', from) - from);
            }
            std::lock_guard lock(mutex_);
            seen_[seen].connectionHeaders.push_back(std::move(connection));
        }
        std::string text;
        uint64_t stream_bytes = 0;
        // The prefix is 9 characters long: "/bytes?n=4194304" streams 4194304 pattern bytes after
        // the head. With n=0 nothing is streamed and the answer has an empty body.
        if (path.rfind("/bytes?n=", 0) == 0) {
            stream_bytes = std::stoull(path.substr(9));
        } else if (method == "POST" && path == "/echo") {
            text = name_ + " got " + std::to_string(body.size()) + " bytes: " + body.substr(0, 64);
        } else if (path == "/") {
            text = "origin " + name_;
        } else {
            text = "no such page";
        }
        uint64_t length = stream_bytes ? stream_bytes : text.size();
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n" +
                             (close ? "Connection: close\r\n" : "") + "\r\n";
        if (writes_ == Writes::Split) {  // the head on its own, then the body
            if (!WriteAll(fd, answer.data(), answer.size())) return;
            answer.clear();
        }
        answer += text;
        if (!WriteAll(fd, answer.data(), answer.size())) return;
        // A new pattern for each answer, so a receiver checks each one from the start of the
        // stream.
        CPattern pattern;
        while (stream_bytes) {
            size_t k = size_t(std::min<uint64_t>(stream_bytes, sizeof buf));
            pattern.Fill(buf, k);
            if (!WriteAll(fd, buf, k)) return;
            stream_bytes -= k;
        }
        if (close) return;
    }
}

// ---- processes ----

CChild::CChild(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
}

CChild& CChild::operator=(CChild&& o) noexcept {
    // Without this test a self-move would stop the very child it should keep.
    if (this != &o) {
        Stop();
        pid_ = o.pid_;
        o.pid_ = -1;
    }
    return *this;
}

CChild::~CChild() { Stop(); }

void CChild::Stop() {
    // A pid of -1 or 0 must never reach kill: there it means every process the caller may signal,
    // or its whole process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Gives the child about a second (100 waits of 10 ms) to end after SIGTERM before it is
    // killed. Either way waitpid reaps it, so no zombie remains, and pid_ becomes -1 so that a
    // second Stop does nothing.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Runs a program to its end and returns its exit code, or -1 when it could not be started or was
// ended by a signal. err may be null; the error output is then read and dropped.
int RunCapture(const std::vector<std::string>& argv, std::string& out, std::string* err) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends out of the child except for the copies that dup2 makes as
    // descriptors 1 and 2. The parent closes its own write ends after the spawn, or the reads
    // below would never see the end.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return -1;
    }
    out.clear();
    std::string errors;
    // Both pipes are drained together: reading one to its end first could leave the child blocked
    // on the other once that is full.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? out : errors).append(buf, size_t(n));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe stays in the array without
                // waking the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (err) *err = errors;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- files ----

std::string CTempDir::Write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of this statement, so the text has been handed to
    // the file before the path is returned. Path() must end in a slash, as the name is simply
    // appended.
    std::ofstream(Path() + name, std::ios::binary) << text;
    return Path() + name;
}

CMicrosocks::CMicrosocks(const std::string& user, const std::string& pass) : port(FreePort()) {
    child = CChild({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P", pass});
    WaitForPort(port);
}

CTinyproxy::CTinyproxy(const std::string& user, const std::string& pass) : port(FreePort()) {
    std::string conf = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 200\nLogLevel Critical\nBasicAuth " + user + " " +
                       pass + "\n";
    // With -d tinyproxy stays in the foreground, so the spawned pid is the server itself and Stop
    // reaches it.
    child = CChild({"tinyproxy", "-d", "-c", dir.Write("tinyproxy.conf", conf)});
    WaitForPort(port);
}

// ---- half-close upstream ----

CSocksUpstream::CSocksUpstream(std::string user, std::string pass)
    : user_(std::move(user)), pass_(std::move(pass)) {
    listenFd_ = ListenAny(port_);
    threads_.emplace_back([this] {
        for (;;) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stop_ || (errno != EINTR && errno != ECONNABORTED)) return;
                continue;
            }
            std::lock_guard lock(mutex_);
            openFds_.push_back(fd);
            threads_.emplace_back([this, fd] { Handle(fd); });
        }
    });
}

CSocksUpstream::~CSocksUpstream() {
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    // The acceptor is thread 0 and may still add handlers while it is being joined. So the size is
    // read anew each time, and the thread is moved out under the lock but joined without it: the
    // acceptor needs that mutex to finish.
    for (size_t i = 0;; ++i) {
        std::thread t;
        {
            std::lock_guard lock(mutex_);
            if (i >= threads_.size()) break;
            t = std::move(threads_[i]);
        }
        t.join();
    }
    // Handlers leave their client descriptor open, so it is closed here, after all of them have
    // been joined.
    for (int fd : openFds_) ::close(fd);
    ::close(listenFd_);
}

// One SOCKS5 session: greeting, user and password, connect request, then copying both ways. The
// client must offer method 2, and wrong credentials get status 1. Lengths go through uint8_t
// because char may be signed, and a length above 127 would turn negative.
void CSocksUpstream::Handle(int fd) {
    auto read_n = [fd](size_t n, std::string& out) {
        out.resize(n);
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    };
    std::string b;
    if (!read_n(2, b) || b[0] != 5 || !read_n(uint8_t(b[1]), b) || b.find('\x02') == std::string::npos) return;
    WriteAll(fd, "\x05\x02", 2);
    std::string user, pass;
    if (!read_n(2, b) || !read_n(uint8_t(b[1]), user) || !read_n(1, b) || !read_n(uint8_t(b[0]), pass)) return;
    bool ok = user == user_ && pass == pass_;
    WriteAll(fd, ok ? "\x01\x00" : "\x01\x01", 2);
    if (!ok || !read_n(4, b)) return;
    std::string addr, port;
    // The address is read only to reach the port behind it; the connection always goes to
    // 127.0.0.1. Port bytes 0x1F 0x90 give 0x1F00 + 0x90 = 8080. An address that is neither IPv4
    // nor a name ends the session without a reply.
    if (b[3] == 1) read_n(4, addr);
    else if (b[3] == 3 && read_n(1, addr)) read_n(uint8_t(addr[0]), addr);
    else return;
    if (!read_n(2, port)) return;
    int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback((uint8_t(port[0]) << 8) | uint8_t(port[1]));
    if (::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        WriteAll(fd, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
        ::close(target);
        return;
    }
    WriteAll(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    // Passes the end of one direction on as a shutdown of writing only, so the other direction can
    // still deliver data. Handle waits for both before it closes the target.
    auto copy = [](int from, int to) {
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(from, buf, sizeof buf, 0)) > 0)
            if (!WriteAll(to, buf, size_t(n))) break;
        ::shutdown(to, SHUT_WR);
    };
    std::thread up([&] { copy(fd, target); });
    copy(target, fd);
    up.join();
    ::close(target);
}

// ---- engine library ----

CEngineLib::CEngineLib(const std::string& config_dat) {
    std::string lib = dir_.Path() + "libtarvelProxy.so";
    fs::copy_file(std::string(TARVEL_BIN_DIR) + "/libtarvelProxy.so", lib);
    if (!config_dat.empty()) dir_.Write("config.dat", config_dat);
    handle_ = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    // StartIp and StopIp call through the two pointers without a test, so they need a successful
    // load.
    if (!handle_) return;
    start_ = reinterpret_cast<StartFn>(::dlsym(handle_, "StartIp"));
    stop_ = reinterpret_cast<StopFn>(::dlsym(handle_, "StopIp"));
}

CEngineLib::~CEngineLib() {
    // The engine's threads run until the process ends: the library stays loaded.
}

int CEngineLib::StartIp(const std::string& user, const std::string& pass, const std::string& ip,
                        const std::string& port, const std::string& listen_addr, const std::string& listen_port) {
    return start_(user.data(), int(user.size()), pass.data(), int(pass.size()), ip.data(), int(ip.size()),
                  port.data(), int(port.size()), listen_addr.data(), int(listen_addr.size()), listen_port.data(),
                  int(listen_port.size()));
}

int CEngineLib::StopIp(const std::string& listen_addr, const std::string& listen_port) {
    return stop_(listen_addr.data(), int(listen_addr.size()), listen_port.data(), int(listen_port.size()));
}

// Returns the listening port, or 0 after five failed starts. Each attempt takes a new port, since
// another process may claim one between FreePort and the engine's bind.
int CEngineLib::Relay(int upstream_port, const std::string& user, const std::string& pass) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = FreePort();
        if (StartIp(user, pass, "127.0.0.1", std::to_string(upstream_port), "127.0.0.1", std::to_string(port)) == 0)
            return port;
    }
    return 0;
}

// ---- client ----

CClient::CClient(int port, int timeout_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // 2500 ms become 2 s and 500000 µs. The time-outs make a stalled relay show up as a failed
    // read or write instead of a hanging test.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a = Loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

CClient::~CClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool CClient::Send(const std::string& data) { return WriteAll(fd_, data.data(), data.size()); }

void CClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Never asks for more than is still missing, so later bytes stay in the socket for the next call.
// On failure out holds what had arrived.
bool CClient::ReadExact(size_t n, std::string& out) {
    out.clear();
    char buf[4096];
    while (out.size() < n) {
        ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) return false;
        out.append(buf, size_t(r));
    }
    return true;
}

// Appends to out without clearing it. A reset counts as an end like a normal close; a time-out
// returns false.
bool CClient::ReadToEnd(std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r > 0) {
            out.append(buf, size_t(r));
            continue;
        }
        return r == 0 || errno == ECONNRESET;
    }
}

// Reads byte by byte so that nothing after the blank line is taken from the socket: HttpGet
// fetches the body with ReadExact afterwards. Gives up after 65536 bytes without an end.
bool CClient::ReadHead(std::string& out) {
    out.clear();
    char c;
    while (out.size() < 65536) {
        if (::recv(fd_, &c, 1, 0) != 1) return false;
        out += c;
        if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) return true;
    }
    return false;
}

// Returns 0 for an open tunnel, the proxy's reply code if it refused, or -1 when the exchange
// itself failed. After a refusal the rest of the reply stays unread, so the connection is of no
// further use.
int Socks5Connect(CClient& c, const std::string& host, int target_port) {
    // The lengths are given explicitly because these strings contain zero bytes. The host is sent
    // as a name even if it is a numeric address, with its length in one byte, so it may have at
    // most 255 characters. Port 8080 goes out as 31, 144.
    std::string req("\x05\x01\x00", 3);
    req += std::string("\x05\x01\x00\x03", 4) + char(host.size()) + host;
    req += char(target_port >> 8);
    req += char(target_port & 0xff);
    std::string got;
    if (!c.Send(req) || !c.ReadExact(2, got) || got != std::string("\x05\x00", 2)) return -1;
    if (!c.ReadExact(2, got) || got[0] != 5) return -1;
    int code = uint8_t(got[1]);
    if (code == 0) {
        std::string rest;
        if (!c.ReadExact(8, rest)) return -1;  // RSV ATYP=1 ADDR PORT
    }
    return code;
}

// Returns the body, or an empty string on failure, which an empty body looks like too. Only the
// announced length is read, so the connection can carry another request. The header name is
// matched in exactly this spelling.
std::string HttpGet(CClient& c, const std::string& path, const std::string& host) {
    if (!c.Send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) return "";
    std::string head, body;
    if (!c.ReadHead(head)) return "";
    auto p = head.find("Content-Length: ");
    if (p == std::string::npos) return "";
    size_t len = std::stoul(head.substr(p + 16));
    if (!c.ReadExact(len, body)) return "";
    return body;
}

std::string Curl() { return "curl"; }

}  // namespace tarvel::enginetest
