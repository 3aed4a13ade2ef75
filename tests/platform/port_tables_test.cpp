#include "platform/port_tables.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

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
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

uint16_t LocalPort(int fd) {
    sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

class PortTables : public ::testing::TestWithParam<int> {};

TEST_P(PortTables, SeeListeningConnectedAndUdpSocketsAndForgetClosedOnes) {
    const int family = GetParam();
    const int listener = BoundSocket(family, SOCK_STREAM);
    if (listener < 0 && family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const uint16_t listenPort = LocalPort(listener);

    // A connected client: its own local port (not the listener's) must be seen too.
    const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage to {};
    socklen_t toLen = sizeof to;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&to), &toLen);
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

INSTANTIATE_TEST_SUITE_P(Families, PortTables, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

}  // namespace
}  // namespace tarvel::platform
