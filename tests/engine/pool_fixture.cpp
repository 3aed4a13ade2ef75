/*
 * Calls the engine's pool functions through symbols looked up in its shared library and supplies
 * the real network ends around them. A pool is started over the member text of a CMemberSet, whose
 * proxies each send from a different loopback address. Socks5Through then makes one connection
 * through the pool, the origin replies with the source address it saw, and IndexFrom turns that
 * address into a member index. A CDelayShim can stand between pool and proxy to slow the
 * handshakes. The accept threads poll for at most 100 ms at a time, so a destructor can set the
 * stop flag and join them.
 */
#include "pool_fixture.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace tarvel::enginetest {

// ---- pool calls ----

CPoolCalls::CPoolCalls(const CEngineLib& engine) {
    handle_ = ::dlopen((engine.Folder() + "libtarvelProxy.so").c_str(), RTLD_NOW);
    // Without the library the pointers stay null and Loaded() is false. StartPool, SetMember and
    // State call through them unchecked, so Loaded() is their precondition.
    if (!handle_) return;
    start_ = reinterpret_cast<decltype(start_)>(::dlsym(handle_, "StartPool"));
    set_ = reinterpret_cast<decltype(set_)>(::dlsym(handle_, "SetPoolMember"));
    state_ = reinterpret_cast<decltype(state_)>(::dlsym(handle_, "GetPoolState"));
    ipState_ = reinterpret_cast<decltype(ipState_)>(::dlsym(handle_, "GetIpState"));
}

std::vector<std::string> CPoolCalls::ListenerFields(const std::string& listen_port) {
    const std::string addr = "127.0.0.1";
    char line[1024];
    std::vector<std::string> fields;
    if (ipState_(addr.data(), int(addr.size()), listen_port.data(), int(listen_port.size()), line, sizeof line) <= 0)
        return fields;
    std::string text(line);
    // Left in place, the newline would stick to the last field, and a comparison with "0" would
    // see "0\n".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::istringstream in(text);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    return fields;
}

CPoolCalls::~CPoolCalls() {
    // This gives back only the reference taken by the constructor's dlopen; the library stays
    // loaded while another handle to it is open.
    if (handle_) ::dlclose(handle_);
}

int CPoolCalls::StartPool(const std::string& listen_port, const std::string& members, const std::string& strategy,
                          const std::string& listen_addr) {
    return start_(listen_addr.data(), int(listen_addr.size()), listen_port.data(), int(listen_port.size()),
                  members.data(), int(members.size()), strategy.data(), int(strategy.size()));
}

int CPoolCalls::SetMember(const std::string& listen_port, int index, int up, int latency_ms) {
    const std::string addr = "127.0.0.1";
    return set_(addr.data(), int(addr.size()), listen_port.data(), int(listen_port.size()), index, up, latency_ms);
}

std::string CPoolCalls::State(const std::string& listen_port, const std::string& listen_addr) {
    std::string out(16, '\0');
    for (;;) {
        int n = state_(listen_addr.data(), int(listen_addr.size()), listen_port.data(), int(listen_port.size()),
                       out.data(), int(out.size()));
        if (n < 0) return "<bad>";
        // A length equal to the buffer size counts as too small, which leaves room for a
        // terminator. With n = 120 the 16 bytes fail, the buffer becomes 121 and the next call
        // fits. It is a loop because the text may have grown between two calls.
        if (size_t(n) < out.size()) {
            out.resize(size_t(n));
            return out;
        }
        out.assign(size_t(n) + 1, '\0');
    }
}

bool ParsePoolState(const std::string& text, PoolState& out) {
    // Old contents are dropped first, but a false result can still leave out partly filled.
    out = PoolState{};
    std::istringstream lines(text);
    std::string line;
    auto split = [](const std::string& l) {
        std::vector<std::string> f;
        std::istringstream fields(l);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        return f;
    };
    if (!std::getline(lines, line)) return false;
    auto head = split(line);
    // A head line has five fields, such as "pool", "rr", 0, 1000, 0: strategy, open, connections
    // and refused follow the tag.
    if (head.size() != 5 || head[0] != "pool") return false;
    out.strategy = head[1];
    out.open = std::stoull(head[2]);
    out.connections = std::stoull(head[3]);
    out.refused = std::stoull(head[4]);
    while (std::getline(lines, line)) {
        auto f = split(line);
        if (f.size() != 10) return false;
        PoolMemberState m;
        m.index = std::stoi(f[0]);
        m.host = f[1];
        m.port = std::stoi(f[2]);
        m.up = f[3] == "1";
        m.open = std::stoull(f[4]);
        m.connections = std::stoull(f[5]);
        m.bytesUp = std::stoull(f[6]);
        m.bytesDown = std::stoull(f[7]);
        m.failuresInARow = std::stoull(f[8]);
        m.latencyMs = std::stoll(f[9]);
        out.members.push_back(m);
    }
    // The final newline shows that the last line is whole; a latency of 40 cut to 4 would
    // otherwise parse as valid.
    return !out.members.empty() && text.back() == '\n';
}

// ---- peer origin ----

CPeerOrigin::CPeerOrigin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);  // the proxies reach it from 127.0.0.x
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 512);
    // The bind left the port at 0, so the kernel chose one, and it has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
            if (c < 0) continue;
            // The address is sent without reading a request, and the close that follows gives the
            // client the end of stream that ReadToEnd waits for.
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            ::send(c, text, std::strlen(text), MSG_NOSIGNAL);
            ::close(c);
        }
    });
}

CPeerOrigin::~CPeerOrigin() {
    stop_ = true;
    // The join comes before the close so that the thread cannot poll a descriptor number already
    // reused elsewhere.
    thread_.join();
    ::close(fd_);
}

// ---- delay shim ----

CDelayShim::CDelayShim(int target_port) : target_(target_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Serve(); });
}

CDelayShim::~CDelayShim() {
    stop_ = true;
    // Once the acceptor has ended, no thread can be added to the list. Forward never takes the
    // mutex, so joining under the lock cannot deadlock.
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.join();
    ::close(fd_);
}

void CDelayShim::Serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mutex_);
        // Finished threads stay in the list until the destructor, since destroying a joinable
        // std::thread ends the program.
        threads_.emplace_back([this, c] { Forward(c); });
    }
}

// The client is already accepted here, so the delay falls on its handshake and not on its connect.
// The delay is reread at every 5 ms step, so SetDelayMs also affects connections still waiting;
// 150 makes 30 steps.
void CDelayShim::Forward(int client) {
    // The wait is cut short when the test ends.
    for (int waited = 0; waited < delayMs_.load() && !stop_; waited += 5) ::usleep(5000);
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(target_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
        char buf[16384];
        for (bool open = true; open && !stop_;) {
            if (::poll(fds, 2, 100) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (!fds[i].revents) continue;
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                // Index 1 - i is the opposite socket. An end of stream, an error or a short send
                // on either side ends both directions; there is no half-close.
                open = n > 0 && ::send(fds[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) == n;
            }
        }
    }
    ::close(up);
    ::close(client);
}

// ---- proxies ----

CBoundMicrosocks::CBoundMicrosocks(std::string from, std::string user, std::string pass)
    : from_(std::move(from)), user_(std::move(user)), pass_(std::move(pass)), port_(FreePort()) {
    Restart();
}

void CBoundMicrosocks::Restart() {
    // The port was picked once in the constructor, so a pool's member text stays valid across Kill
    // and Restart.
    child_ = CChild({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user_, "-P", pass_, "-b", from_});
    WaitForPort(port_);
}

CMemberSet::CMemberSet(int n, const std::string& u, const std::string& p) : user(u), pass(p) {
    for (int i = 0; i < n; ++i)
        proxies.push_back(std::make_unique<CBoundMicrosocks>("127.0.0." + std::to_string(i + 2), user, pass));
}

std::string CMemberSet::Text() const {
    std::string text;
    // The line order is the order of proxies, which makes the pool's member index equal to the one
    // IndexFrom returns.
    for (const auto& p : proxies) text += "127.0.0.1\t" + std::to_string(p->Port()) + "\t" + user + "\t" + pass + "\n";
    return text;
}

int CMemberSet::IndexFrom(const std::string& from) const {
    for (size_t i = 0; i < proxies.size(); ++i)
        if (proxies[i]->From() == from) return int(i);
    // The empty string of a failed Socks5Through also ends here.
    return -1;
}

std::string Socks5Through(int pool_port, const std::string& host, int origin_port, int* code) {
    CClient c(pool_port);
    int rc = c.Connected() ? Socks5Connect(c, host, origin_port) : -1;
    if (code) *code = rc;
    std::string seen;
    // A failed read discards what had arrived, so code can be 0 while the result is empty.
    if (rc != 0 || !c.ReadToEnd(seen)) return "";
    return seen;
}

}  // namespace tarvel::enginetest
