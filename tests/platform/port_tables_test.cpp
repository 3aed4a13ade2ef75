/*
 * Opens real loopback sockets and checks that the port readers list their local ports. The first
 * suite uses the plain TCP and UDP lists, once for IPv4 and once for IPv6. The second builds a
 * table of socket kinds and compares the netlink reader with the /proc reader on it, both by how
 * often a port is seen and by which span was asked for. The last test takes netlink away in a
 * child process and expects the same ports from the combined call. Sockets must stay open while
 * the tables are read, since closing them changes the answer.
 */
#include "platform/port_tables.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace tarvel::platform {
namespace {

bool Contains(const std::vector<uint16_t>& ports, uint16_t port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// A socket bound to port 0 on the loopback address of the family; -1 when the family is missing.
int BoundSocket(int family, int type) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage ss {};
    // The port field stays zero from this initialisation, which makes bind pick a free port;
    // LocalPort then tells which one.
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The length must fit the family, as sockaddr_storage is larger than either address type.
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks the kernel for the bound address and turns the port from network to host order: port 8080
// is stored as the bytes 1F 90. For a descriptor of -1 the call fails, the storage stays zeroed
// and the result is 0, which the callers can test for.
uint16_t LocalPort(int fd) {
    sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// The parameter is the address family, AF_INET or AF_INET6.
class PortTables : public ::testing::TestWithParam<int> {};

TEST_P(PortTables, SeeListeningConnectedAndUdpSocketsAndForgetClosedOnes) {
    const int family = GetParam();
    const int listener = BoundSocket(family, SOCK_STREAM);
    // A missing IPv6 loopback is a property of the machine and skips the test; a missing IPv4 one
    // fails it below.
    if (listener < 0 && family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const uint16_t listenPort = LocalPort(listener);

    // A connected client: its own local port (not the listener's) must be seen too.
    const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage to {};
    socklen_t toLen = sizeof to;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&to), &toLen);
    // Succeeds although nobody calls accept: the kernel completes the handshake and keeps the
    // connection in the listener's queue.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), toLen), 0);
    const uint16_t clientPort = LocalPort(client);

    const int udp = BoundSocket(family, SOCK_DGRAM);
    ASSERT_GE(udp, 0);
    const uint16_t udpPort = LocalPort(udp);

    // An idle listener that is closed again.
    const int closed = BoundSocket(family, SOCK_STREAM);
    ASSERT_EQ(::listen(closed, 1), 0);
    const uint16_t closedPort = LocalPort(closed);
    const int closedUdp = BoundSocket(family, SOCK_DGRAM);
    const uint16_t closedUdpPort = LocalPort(closedUdp);
    // Both ports must be seen while open; otherwise their absence after closing would prove
    // nothing.
    EXPECT_TRUE(Contains(TcpLocalPorts(), closedPort));
    EXPECT_TRUE(Contains(UdpLocalPorts(), closedUdpPort));
    ::close(closed);
    ::close(closedUdp);

    const auto tcp = TcpLocalPorts();
    const auto udpPorts = UdpLocalPorts();
    EXPECT_TRUE(std::is_sorted(tcp.begin(), tcp.end()));
    EXPECT_TRUE(Contains(tcp, listenPort));
    EXPECT_TRUE(Contains(tcp, clientPort));
    EXPECT_TRUE(Contains(udpPorts, udpPort));
    EXPECT_FALSE(Contains(tcp, closedPort));
    EXPECT_FALSE(Contains(udpPorts, closedUdpPort));

    ::close(client);
    ::close(listener);
    ::close(udp);
}

// Names the two runs IPv4 and IPv6 in the test output instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Families, PortTables, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });


// The netlink socket-diagnostics reader against the /proc text tables, on a table of socket kinds:
// both must see exactly the same ports, as often, for every kind, inside the asked span and not
// outside it (spans that wrap past 65535 included).
// Sockets of one case; closed at the end of the case.
struct CSockets {
    // Owned descriptors. One that is closed by hand must also be taken out of this list, or the
    // destructor would close its number a second time, by then perhaps that of another socket.
    std::vector<int> fds;
    ~CSockets() {
        for (int fd : fds) ::close(fd);
    }
    // Returns the descriptor so that a call can create, register and use a socket in one
    // expression.
    int Add(int fd) {
        fds.push_back(fd);
        return fd;
    }
};

// Gives the loopback address of the family, or the wildcard address when any is set, with port 0
// in both cases.
sockaddr_storage Loopback(int family, bool any = false) {
    sockaddr_storage ss{};
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = any ? in6addr_any : in6addr_loopback;
    }
    return ss;
}

// Length of the address for bind and connect, matching what Loopback fills in.
socklen_t Size(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// A socket bound to a port the system picks; -1 when the family is missing here.
int Bound(CSockets& s, int family, int type, bool any = false) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Registered before bind, so the descriptor is closed at the end of the case even when bind
    // fails and -1 is returned.
    s.Add(fd);
    if (family == AF_INET6 && any) {
        // Turned off explicitly because the system default may differ. It has to happen before
        // bind, and it lets a socket on :: take IPv4 traffic too.
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    const sockaddr_storage at = Loopback(family, any);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&at), Size(family)) == 0 ? fd : -1;
}

int Listening(CSockets& s, int family, bool any = false) {
    const int fd = Bound(s, family, SOCK_STREAM, any);
    return fd >= 0 && ::listen(fd, 8) == 0 ? fd : -1;
}

// A client connected to the listener; its server side is accepted when accept is set (else it
// waits in the listener's queue).
int Connected(CSockets& s, int family, int listener, bool accept) {
    const int fd = s.Add(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Connects to loopback and takes just the port from the listener, whose own address may be the
    // wildcard.
    sockaddr_storage to = Loopback(family);
    if (family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(LocalPort(listener));
    } else {
        reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = htons(LocalPort(listener));
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), Size(family)) != 0) return -1;
    // The accepted side is added last, so it is fds.back() when the caller gets control. The
    // time-wait case depends on that.
    if (accept && s.Add(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0) return -1;
    return fd;
}

struct Kind {
    const char* name;
    int protocol;
    int family;
    // Makes the sockets; returns the ports to look for and how often each must be seen.
    std::function<std::vector<std::pair<uint16_t, int>>(CSockets&)> make;
};

std::vector<Kind> Kinds() {
    std::vector<Kind> kinds;
    for (int family : {AF_INET, AF_INET6}) {
        // The family is captured by value because these functions run after the loop variable is
        // gone.
        kinds.push_back({"listening", IPPROTO_TCP, family, [family](CSockets& s) {
                             return std::vector<std::pair<uint16_t, int>>{{LocalPort(Listening(s, family)), 1}};
                         }});
        // The accepted side shares the listener's port: seen twice, as /proc lists it.
        kinds.push_back({"connected and accepted", IPPROTO_TCP, family, [family](CSockets& s) {
                             const int listener = Listening(s, family);
                             const int client = Connected(s, family, listener, true);
                             return std::vector<std::pair<uint16_t, int>>{{LocalPort(listener), 2}, {LocalPort(client), 1}};
                         }});
        kinds.push_back({"connected, waiting to be accepted", IPPROTO_TCP, family, [family](CSockets& s) {
                             const int listener = Listening(s, family);
                             // The queued connection has no descriptor yet, but the kernel already
                             // holds a socket for it on the listener's port, hence the count of 2.
                             const int client = Connected(s, family, listener, false);
                             return std::vector<std::pair<uint16_t, int>>{{LocalPort(listener), 2}, {LocalPort(client), 1}};
                         }});
        // The side that closes first keeps its port in TIME_WAIT.
        kinds.push_back({"time-wait", IPPROTO_TCP, family, [family](CSockets& s) {
                             const int listener = Listening(s, family);
                             const int client = Connected(s, family, listener, true);
                             // The port is read while the connection is still whole. The client
                             // then shuts down its sending side first, which makes it the side
                             // that ends in TIME_WAIT.
                             const uint16_t port = LocalPort(client);
                             ::shutdown(client, SHUT_WR);
                             // Receives nothing: recv blocks until the client's end of stream
                             // arrives, so the server side surely closes second.
                             char byte;
                             ::recv(s.fds.back(), &byte, 1, 0);  // the server side sees the end
                             ::close(s.fds.back());
                             // Already closed by hand, so it leaves the list. The short pause
                             // after it lets the client's socket reach its final state.
                             s.fds.pop_back();
                             ::usleep(50 * 1000);
                             return std::vector<std::pair<uint16_t, int>>{{port, 1}};
                         }});
        // A TCP socket that is bound but neither listening nor connected is in neither table, so
        // it must be seen zero times.
        kinds.push_back({"bound, not listening", IPPROTO_TCP, family, [family](CSockets& s) {
                             return std::vector<std::pair<uint16_t, int>>{{LocalPort(Bound(s, family, SOCK_STREAM)), 0}};
                         }});
        kinds.push_back({"closed listener", IPPROTO_TCP, family, [family](CSockets& s) {
                             const int fd = Listening(s, family);
                             const uint16_t port = LocalPort(fd);
                             ::close(fd);
                             // Drops the descriptor closed just above, so that the destructor does
                             // not close it again.
                             s.fds.pop_back();
                             return std::vector<std::pair<uint16_t, int>>{{port, 0}};
                         }});
        kinds.push_back({"udp bound", IPPROTO_UDP, family, [family](CSockets& s) {
                             return std::vector<std::pair<uint16_t, int>>{{LocalPort(Bound(s, family, SOCK_DGRAM)), 1}};
                         }});
        kinds.push_back({"udp connected", IPPROTO_UDP, family, [family](CSockets& s) {
                             const int server = Bound(s, family, SOCK_DGRAM);
                             // This socket is not bound by hand; connect gives it a local port,
                             // and no packet is sent for that.
                             const int fd = s.Add(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                             sockaddr_storage to{};
                             socklen_t len = sizeof to;
                             ::getsockname(server, reinterpret_cast<sockaddr*>(&to), &len);
                             ::connect(fd, reinterpret_cast<const sockaddr*>(&to), len);
                             return std::vector<std::pair<uint16_t, int>>{{LocalPort(server), 1}, {LocalPort(fd), 1}};
                         }});
    }
    // One socket serves both IP versions here, and its port must still be counted once, not once
    // per version.
    kinds.push_back({"dual-stack listener on ::", IPPROTO_TCP, AF_INET6, [](CSockets& s) {
                         return std::vector<std::pair<uint16_t, int>>{{LocalPort(Listening(s, AF_INET6, true)), 1}};
                     }});
    kinds.push_back({"dual-stack udp on ::", IPPROTO_UDP, AF_INET6, [](CSockets& s) {
                         return std::vector<std::pair<uint16_t, int>>{{LocalPort(Bound(s, AF_INET6, SOCK_DGRAM, true)), 1}};
                     }});
    return kinds;
}

long Count(const std::vector<uint16_t>& ports, uint16_t port) { return std::count(ports.begin(), ports.end(), port); }

TEST(PortReaders, NetlinkAndProcAgreeOnEverySocketKind) {
    {
        // Half of the kinds need IPv6, so without it the whole comparison is skipped.
        const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) GTEST_SKIP() << "no IPv6 here";
        ::close(probe);
    }
    // Checked up front, so that a kernel without socket diagnostics gives one clear message and
    // not a failure for each kind.
    ASSERT_TRUE(NetlinkLocalPorts(IPPROTO_TCP, {}).has_value()) << "the kernel refused TCP socket diagnostics";
    ASSERT_TRUE(NetlinkLocalPorts(IPPROTO_UDP, {}).has_value()) << "the kernel refused UDP socket diagnostics";

    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(std::string(kind.name) + (kind.family == AF_INET ? " IPv4" : " IPv6") +
                     (kind.protocol == IPPROTO_TCP ? " tcp" : " udp"));
        // Lives for one round of the loop, so the sockets of a kind are closed before the next
        // kind is made.
        CSockets sockets;
        const auto expected = kind.make(sockets);
        // The whole text table once; each span's /proc answer is its part of it.
        const auto procTable = ProcLocalPorts(kind.protocol, {});
        for (const auto& [port, times] : expected) {
            // Port 0 shows that making the socket failed, as LocalPort gives 0 for a bad
            // descriptor.
            ASSERT_NE(port, 0);
            // The port alone, the port inside a wider span, and a wrapping span that leaves
            // exactly this port out.
            const struct {
                // A span includes first and excludes end. For port 40000 the four are
                // 40000..40001, 39997..40003, the empty default meaning all ports, and
                // 40001..40000, which wraps round and covers everything but 40000.
                PortSpan span;
                int times;
            } spans[] = {{{port, static_cast<uint16_t>(port + 1)}, times},
                         {{static_cast<uint16_t>(port - 3), static_cast<uint16_t>(port + 3)}, times},
                         {{}, times},
                         {{static_cast<uint16_t>(port + 1), port}, 0}};
            for (const auto& s : spans) {
                const auto netlink = NetlinkLocalPorts(kind.protocol, s.span);
                ASSERT_TRUE(netlink.has_value());
                // The /proc table was read without a span, so the span is applied here: outside it
                // the expected count is 0.
                const long proc = s.span.Contains(port) ? Count(procTable, port) : 0;
                // Both readers see the same sockets. A socket left in TIME_WAIT by an earlier case
                // may share a connecting socket's port: those are seen at least as often.
                EXPECT_EQ(Count(*netlink, port), proc)
                    << "port " << port << " span " << s.span.first << ".." << s.span.end;
                if (s.times == 0) {
                    EXPECT_EQ(Count(*netlink, port), 0) << "port " << port;
                } else {
                    // At least and not exactly, because of the TIME_WAIT leftovers described
                    // above.
                    EXPECT_GE(Count(*netlink, port), s.times) << "port " << port;
                }
                EXPECT_TRUE(std::is_sorted(netlink->begin(), netlink->end()));
                // The count above looks at one port; this checks that the reader let no other port
                // from outside the span through.
                for (uint16_t p : *netlink) EXPECT_TRUE(s.span.Contains(p)) << p << " outside the span";
            }
        }
    }
}

TEST(PortReaders, AWrappingSpanKeepsPortsOnBothSidesOfZero) {
    CSockets sockets;
    const uint16_t a = LocalPort(Listening(sockets, AF_INET));
    uint16_t b = LocalPort(Listening(sockets, AF_INET));
    if (a == b) b = LocalPort(Listening(sockets, AF_INET));
    // The system picks the ports, so they are put in order first; the span below depends on which
    // is larger.
    const uint16_t low = std::min(a, b), high = std::max(a, b);
    // From high to low through 65535 and 0: both ends are in, what lies strictly between is out.
    const PortSpan wrap{high, static_cast<uint16_t>(low + 1)};
    const auto netlink = NetlinkLocalPorts(IPPROTO_TCP, wrap);
    ASSERT_TRUE(netlink.has_value());
    EXPECT_EQ(Count(*netlink, low), 1);
    EXPECT_EQ(Count(*netlink, high), 1);
    for (uint16_t p : *netlink) EXPECT_TRUE(p >= high || p <= low) << p;
}

// Makes every socket(AF_NETLINK, ...) of this process fail as on a system without netlink.
bool RefuseNetlink() {
#if defined(__x86_64__)
    // Loads the system call number; anything but socket jumps three steps ahead to ALLOW. For
    // socket it loads the first argument, the family, and anything but AF_NETLINK skips one step
    // to ALLOW. What remains returns EAFNOSUPPORT without making a socket.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The kernel takes the filter's length as a count of instructions, not bytes.
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process may install a filter once it has given up gaining privileges, so
    // this call comes first. Neither step can be undone, which is why the caller runs in a child
    // process.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    return false;
#endif
}

TEST(PortReaders, WithoutNetlinkTheProcTablesAnswer) {
    CSockets sockets;
    const uint16_t tcp = LocalPort(Listening(sockets, AF_INET));
    // The UDP socket is IPv6 while the TCP one is IPv4, so the answer needs the tables of both
    // families.
    const uint16_t udp = LocalPort(Bound(sockets, AF_INET6, SOCK_DGRAM));
    const uint16_t low = std::min(tcp, udp);
    // Runs from the smaller port to one past the larger, so both lie inside. The child's exit code
    // names the step that failed: 2 when the filter was not installed, 3 when netlink still
    // answered, 4 when a port was not seen exactly once.
    const PortSpan span{low, static_cast<uint16_t>(std::max(tcp, udp) + 1)};
    // In a child process: it alone loses netlink.
    EXPECT_EXIT(
        {
            if (!RefuseNetlink()) std::_Exit(2);
            if (NetlinkLocalPorts(IPPROTO_TCP, span).has_value()) std::_Exit(3);
            const LocalPortLists ports = LocalPorts(span);
            const bool seen = Count(ports.tcp, tcp) == 1 && Count(ports.udp, udp) == 1 &&
                              Count(TcpLocalPorts(), tcp) == 1 && Count(UdpLocalPorts(), udp) == 1;
            std::_Exit(seen ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvel::platform
