/*
 * Runs a loopback TCP server on one epoll thread, and separately counts this process's sockets
 * through /proc. The constructor opens the listener, the epoll set and a wake-up eventfd, then
 * starts Run, which keeps its connections in local variables and so needs no lock; callers read
 * its progress from the atomic withBytes_. Received bytes pass through Step until the handshake is
 * done, and are dropped after that. The destructor wakes and joins the thread before it closes the
 * descriptors the thread waits on.
 */
#include "silent_upstream.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>


namespace tarvel::enginetest {

namespace {

// What one connection has sent and how far its handshake is.
struct CConn {
    std::string in;
    int step = 0;  // 0 greeting, 1 login, 2 request, 3 tunnel
    bool counted = false;
};

// Consumes one handshake message from c.in when it is whole; returns the answer, or "" when more is needed.
std::string Step(CConn& c) {
    const std::string& b = c.in;
    size_t need = 0;
    std::string answer;
    if (c.step == 0) {
        // Version, method count, then the methods: 05 01 02 is whole at 3 bytes. The cast keeps a
        // count of 128 or more from turning negative where char is signed.
        if (b.size() < 2 || b.size() < 2 + size_t(uint8_t(b[1]))) return "";
        need = 2 + uint8_t(b[1]);
        answer = std::string("\x05\x02", 2);
    } else if (c.step == 1) {
        if (b.size() < 2 || b.size() < 3 + size_t(uint8_t(b[1]))) return "";
        // The password's length byte follows the name: a 4-byte name puts it at index 6, and a
        // 2-byte password then makes the message 9 bytes.
        const size_t plen_at = 2 + uint8_t(b[1]);
        if (b.size() < plen_at + 1 + size_t(uint8_t(b[plen_at]))) return "";
        need = plen_at + 1 + uint8_t(b[plen_at]);
        // The explicit length keeps the zero byte, at which a plain C string would end.
        answer = std::string("\x01\x00", 2);
    } else {
        if (b.size() < 5) return "";
        const uint8_t atyp = uint8_t(b[3]);
        // Four header bytes, the address and a 2-byte port: 4+4+2 = 10 for IPv4, 4+16+2 = 22 for
        // IPv6, and 4+1+length+2 for a domain name.
        need = atyp == 1 ? 10 : atyp == 4 ? 22 : 7 + uint8_t(b[4]);
        if (b.size() < need) return "";
        answer = std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    }
    // Bytes sent behind this message stay for the next step, or count as tunnel bytes after the
    // last one.
    c.in.erase(0, need);
    ++c.step;
    return answer;
}

}  // namespace

CSilentUpstream::CSilentUpstream(bool socks5) : socks5_(socks5) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The port stays 0, so the kernel picks a free one, which getsockname writes back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 4096);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFd_;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
    ev.data.fd = wakeFd_;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    thread_ = std::thread([this] { Run(); });
}

CSilentUpstream::~CSilentUpstream() {
    const uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {}
    thread_.join();
    ::close(wakeFd_);
    ::close(epollFd_);
    ::close(listenFd_);
}

void CSilentUpstream::Run() {
    std::map<int, CConn> conns;
    std::vector<int> ended;  // the relay ended its side: kept open, never answered
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(epollFd_, events, 64, -1);
        bool stop = false;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wakeFd_) stop = true;
            if (fd == listenFd_) {
                for (int c; (c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.fd = c;
                    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, c, &ev);
                    conns[c].step = socks5_ ? 0 : 3;
                }
                continue;
            }
            auto it = conns.find(fd);
            if (it == conns.end()) continue;
            CConn& c = it->second;
            char buf[16384];
            ssize_t r;
            bool gone = false;
            while ((r = ::recv(fd, buf, sizeof buf, 0)) > 0) {
                if (c.step == 3) {
                    if (!c.counted) ++withBytes_;
                    c.counted = true;
                    continue;
                }
                c.in.append(buf, size_t(r));
                // One read may hold several messages, so Step runs until it needs more or the
                // tunnel is open.
                for (std::string answer; c.step < 3 && !(answer = Step(c)).empty();)
                    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                if (c.step == 3 && !c.in.empty() && !c.counted) {
                    ++withBytes_;
                    c.counted = true;
                }
            }
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) gone = true;
            // An ended connection would be reported readable on every wait, so it leaves the epoll
            // set. Its descriptor stays open, which also keeps accept4 from handing out the same
            // number again.
            if (gone) {
                ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
                ended.push_back(fd);
                conns.erase(it);
            }
        }
        if (stop) break;
    }
    for (auto& [fd, c] : conns) ::close(fd);
    for (int fd : ended) ::close(fd);
}

int RelaySockets(int relayPort, int upstreamPort) {
    // The socket inodes this process holds.
    std::set<unsigned long> mine;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        char target[64];
        for (dirent* e; (e = ::readdir(d));) {
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) == 1) mine.insert(inode);
        }
        ::closedir(d);
    }
    // The tables are read while other connections come and go, and may then list a socket twice.
    std::set<unsigned long> counted;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column names
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream f(line);
            std::string sl, local, remote, state, skip;
            unsigned long inode = 0;
            f >> sl >> local >> remote >> state >> skip >> skip >> skip >> skip >> skip >> inode;
            // Inode 0 marks a row without a socket to match, or one that did not parse.
            if (!inode || !mine.count(inode)) continue;
            const int localPort = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
            const int remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
            // State 0A is a listening socket. Only the relay's ends match: a client in this
            // process has relayPort as its remote port, and the upstream's accepted sockets have
            // upstreamPort as their local one.
            if ((localPort == relayPort && state != "0A") || remotePort == upstreamPort) counted.insert(inode);
        }
    }
    return int(counted.size());
}

}  // namespace tarvel::enginetest
