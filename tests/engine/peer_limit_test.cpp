// How many sessions one client address may hold on a relay port: every loopback address is one
// peer, a peer at its limit is closed at accept and counted in the port's state, and a LAN host
// that floods the port with clients that leave cannot push it past the limit while this machine's
// own client is served. The LAN host is a network namespace of the test's own (needs root).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay_fixture.h"
#include "silent_upstream.h"
#include "support/peer_host.h"
#include "support/sockets.h"
#include "support/wait_until.h"

namespace tarvel::enginetest {
namespace {

const std::string kUser = "alice";
const std::string kPass = "s3cret-pass";

// The fields of the engine's state line for addr:port (open is [2], refused [8]); empty when none.
std::vector<std::string> StateFields(const CEngineLib& engine, const std::string& addr, int port) {
    using Fn = int (*)(const char*, int, const char*, int, char*, int);
    std::vector<std::string> fields;
    void* lib = ::dlopen((engine.Folder() + "libtarvelProxy.so").c_str(), RTLD_NOW);
    if (!lib) return fields;
    if (auto fn = reinterpret_cast<Fn>(::dlsym(lib, "GetIpState"))) {
        const std::string p = std::to_string(port);
        char text[1024];
        const int n = fn(addr.data(), int(addr.size()), p.data(), int(p.size()), text, sizeof text);
        std::istringstream line(std::string(text, n > 0 && n < int(sizeof text) ? size_t(n) : 0));
        for (std::string f; std::getline(line, f, '\t');) fields.push_back(f);
    }
    ::dlclose(lib);
    return fields;
}
uint64_t Field(const std::vector<std::string>& f, size_t i) { return i < f.size() ? std::stoull(f[i]) : UINT64_MAX; }

bool EndedWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

// Loopback clients fill their peer's limit with tunnels; further ones are closed unread and
// counted; once a tunnel ends, its slot serves again.
TEST(RelayPeerLimit, PeerAtItsLimitIsRefusedAtAccept) {
    constexpr int kCap = 20;
    CSilentUpstream far;
    // A tunnel whose client leaves waits for the far side until the half-close limit.
    CEngineLib engine("[Engine]\nhalfclose_timeout_ms=300\nmax_conns_per_peer=" + std::to_string(kCap) + "\n");
    const int relay = engine.Relay(far.Port(), kUser, kPass);
    ASSERT_NE(relay, 0);
    std::vector<std::unique_ptr<CClient>> tunnels;
    for (int i = 0; i < kCap; ++i) {
        tunnels.push_back(std::make_unique<CClient>(relay));
        ASSERT_EQ(Socks5Connect(*tunnels.back(), "127.0.0.1", 7001), 0) << i;
    }
    for (int i = 0; i < 2; ++i) {
        CClient over(relay);
        ASSERT_TRUE(over.Connected());
        EXPECT_TRUE(EndedWithin(over.Fd(), 3000)) << "a connection beyond the limit was kept";
    }
    EXPECT_EQ(Field(StateFields(engine, "127.0.0.1", relay), 8), 2u);

    tunnels.pop_back();
    ASSERT_TRUE(testing::WaitUntil([&] { return Field(StateFields(engine, "127.0.0.1", relay), 2) == kCap - 1; },
                                   std::chrono::seconds(5)));
    CClient again(relay);
    EXPECT_EQ(Socks5Connect(again, "127.0.0.1", 7001), 0) << "a freed slot was not served";
}

// A LAN host sends 10,000 clients that each pipeline two requests to a host that never answers and
// leave. The port never holds more than the limit for it; a client of this machine on the same
// port gets its answers throughout.
TEST(RelayPeerLimit, LanFloodOfDepartingClientsStaysWithinTheLimit) {
    if (::geteuid() != 0 || testing::Shell("command -v ip") != 0) GTEST_SKIP() << "needs root and iproute2";
    testing::CPeerHost peer;
    if (!peer.Ready()) GTEST_SKIP() << "network namespaces are not available here";
    constexpr int kCap = 64, kFlood = 10000;
    COrigin origin("A");
    CSocksUpstream socks(kUser, kPass);
    CSilentUpstream silent(false);
    CEngineLib engine("[Engine]\nmax_conns_per_peer=" + std::to_string(kCap) + "\n");
    const int relay = FreePort();
    ASSERT_EQ(engine.StartIp(kUser, kPass, "127.0.0.1", std::to_string(socks.Port()), peer.HostIp(),
                             std::to_string(relay)),
              0);

    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    std::thread flood([&] {
        if (peer.JoinThisThread()) {
            const std::string host = "127.0.0.1:" + std::to_string(silent.Port());
            const std::string get = "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
            const std::string other = "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";
            for (int i = 0; i < kFlood; ++i) {
                const int fd = testing::ConnectIpv4(peer.HostIp(), uint16_t(relay));
                if (fd < 0) continue;
                if (::send(fd, (get + other).data(), get.size() + other.size(), MSG_NOSIGNAL) > 0) ++sent;
                ::close(fd);
            }
        }
        done = true;
    });
    // This machine's client, through the same address of this host: a different peer.
    int served = 0, failed = 0;
    uint64_t most_open = 0;
    const std::string get = "GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
        const int fd = testing::ConnectIpv4(peer.HostIp(), uint16_t(relay));
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string answer;
        if (fd >= 0 && ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) > 0) {
            char buf[512];
            for (ssize_t n; answer.find("origin A") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                answer.append(buf, size_t(n));
        }
        if (fd >= 0) ::close(fd);
        (answer.find("origin A") != std::string::npos ? served : failed)++;
        most_open = std::max(most_open, Field(StateFields(engine, peer.HostIp(), relay), 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    flood.join();
    EXPECT_EQ(sent, kFlood) << "the LAN host's clients could not all connect";
    EXPECT_EQ(failed, 0) << "of " << served + failed << " requests of this machine's client";
    EXPECT_GT(served, 0);
    EXPECT_LE(most_open, uint64_t(kCap + 2)) << "the port held more sessions than the LAN host's limit";
    EXPECT_GT(Field(StateFields(engine, peer.HostIp(), relay), 8), 0u) << "nothing was refused";
}

}  // namespace
}  // namespace tarvel::enginetest
