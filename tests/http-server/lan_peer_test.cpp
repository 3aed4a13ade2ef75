// Who the local API lets in, decided when a connection is accepted: a peer on another host only
// when [LocalApi] allow_lan=1 (the other host is a network namespace joined to this one by a veth
// pair, so the peer's address is really not one of this machine's own; needs root and iproute2),
// a bounded number of open sessions, and never the descriptors the relays need.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "forwarding/local_api_binding.h"
#include "forwarding/port_probe.h"
#include "support/peer_host.h"
#include "support/sockets.h"


namespace {

namespace fs = std::filesystem;
using tarvel::testing::Capture;
using tarvel::testing::ConnectIpv4;
using tarvel::testing::CPeerHost;
using tarvel::testing::Shell;


int Ignore(const char*, const char*, const char*, const char*, const char*, const char*, const char*) { return 0; }

// Loads its own copy of the library from a folder with the given config.dat, so each copy reads its
// own setting, and serves on a free port of every interface.
uint16_t ServeFrom(const fs::path& folder, const std::string& config) {
    fs::create_directories(folder);
    fs::copy_file(fs::path(TARVEL_BIN_DIR) / "libhttpServer.so", folder / "libhttpServer.so",
                  fs::copy_options::overwrite_existing);
    std::ofstream(folder / "config.dat") << config;
    auto* binding = new tarvel::forwarding::CHttpServerOver((folder / "libhttpServer.so").string());
    if (!binding->Loaded()) return 0;
    binding->RegisterCallback(&Ignore);
    const uint16_t port = tarvel::testing::FindFreeBlock(1);
    binding->StartServing(std::to_string(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return port;
}

TEST(LocalApiLanPeers, RefusedUnlessAllowed) {
    if (::geteuid() != 0 || Shell("command -v ip") != 0 || Shell("command -v curl") != 0) {
        GTEST_SKIP() << "needs root, iproute2 and curl";
    }
    CPeerHost peer;
    if (!peer.Ready()) GTEST_SKIP() << "network namespaces are not available here";

    const fs::path root = fs::temp_directory_path() / ("tarvel-lan-" + std::to_string(::getpid()));
    const uint16_t closed = ServeFrom(root / "closed", "[LOGIN]\nH=0\n");
    const uint16_t open = ServeFrom(root / "open", "[LocalApi]\nallow_lan=1\n");
    ASSERT_NE(closed, 0);
    ASSERT_NE(open, 0);

    // num=0 is a bad request: a peer that passes the peer rule gets 400; a refused one is closed
    // before anything is read, so it gets no answer at all.
    EXPECT_EQ(peer.StatusFromPeer(closed, "/api/get_ip_list?num=0"), "000");
    EXPECT_EQ(peer.StatusFromPeer(open, "/api/get_ip_list?num=0"), "400");
    // The metrics likewise (served when allowed; this library copy has no client behind it: 503).
    EXPECT_EQ(peer.StatusFromPeer(closed, "/metrics"), "000");
    EXPECT_EQ(peer.StatusFromPeer(open, "/metrics"), "503");
    // This machine itself, through the same non-loopback address, is served by both.
    EXPECT_EQ(Capture("curl -s -o /dev/null --max-time 10 -w '%{http_code}' 'http://" + peer.HostIp() + ":" +
                      std::to_string(closed) + "/api/get_ip_list?num=0'"),
              "400");
    fs::remove_all(root);
}


// Whether the server has ended the connection (end of stream or reset) within ms.
bool EndedWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

std::string StatusFromHere(uint16_t port) {
    return Capture("curl -s -o /dev/null --max-time 10 -w '%{http_code}' 'http://127.0.0.1:" + std::to_string(port) +
                   "/api/get_ip_list?num=0'");
}

// 400 idle connections from a refused host are each closed at once, not after the read time-out;
// programs on this machine are served all the while.
TEST(LocalApiLanPeers, RefusedHostIsClosedOnAccept) {
    if (::geteuid() != 0 || Shell("command -v ip") != 0 || Shell("command -v curl") != 0) {
        GTEST_SKIP() << "needs root, iproute2 and curl";
    }
    CPeerHost peer;
    if (!peer.Ready()) GTEST_SKIP() << "network namespaces are not available here";
    const fs::path root = fs::temp_directory_path() / ("tarvel-lan-flood-" + std::to_string(::getpid()));
    const uint16_t port = ServeFrom(root, "[LOGIN]\nH=0\n");
    ASSERT_NE(port, 0);

    int opened = 0, ended = 0;
    std::thread flood([&] {
        // setns moves only this thread into the peer's network.
        const int ns = ::open(("/var/run/netns/" + peer.Name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
        ::close(ns);
        std::vector<int> fds;
        for (int i = 0; i < 400; ++i) {
            const int fd = ConnectIpv4(peer.HostIp(), port);
            if (fd < 0) continue;
            ++opened;
            fds.push_back(fd);
        }
        for (int fd : fds) {
            ended += EndedWithin(fd, 2000);
            ::close(fd);
        }
    });
    EXPECT_EQ(StatusFromHere(port), "400");
    flood.join();
    EXPECT_EQ(opened, 400);
    EXPECT_EQ(ended, opened) << "connections from a refused host were kept open";
    EXPECT_EQ(StatusFromHere(port), "400");
    fs::remove_all(root);
}

// With allow_lan=1 a LAN host that opens more idle connections than the API has sessions gets only
// its share: programs on this machine are served all the while it holds them.
TEST(LocalApiLanPeers, LanHostCannotTakeTheLocalSlots) {
    if (::geteuid() != 0 || Shell("command -v ip") != 0 || Shell("command -v curl") != 0) {
        GTEST_SKIP() << "needs root, iproute2 and curl";
    }
    CPeerHost peer;
    if (!peer.Ready()) GTEST_SKIP() << "network namespaces are not available here";
    const fs::path root = fs::temp_directory_path() / ("tarvel-lan-slots-" + std::to_string(::getpid()));
    const uint16_t port = ServeFrom(root, "[LocalApi]\nallow_lan=1\n");
    ASSERT_NE(port, 0);

    std::vector<int> held;
    std::thread flood([&] {
        if (!peer.JoinThisThread()) return;
        for (int i = 0; i < 300; ++i)
            if (const int fd = ConnectIpv4(peer.HostIp(), port); fd >= 0) held.push_back(fd);
    });
    flood.join();
    ASSERT_EQ(held.size(), 300u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int open = 0;
    for (int fd : held) open += !EndedWithin(fd, 0);
    EXPECT_GT(open, 0) << "a LAN host was refused although allow_lan=1";
    EXPECT_LT(open, 256) << "the LAN host holds every session of the API";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(StatusFromHere(port), "400") << "a local caller was refused, try " << i;
    for (int fd : held) ::close(fd);
    fs::remove_all(root);
}

// Idle connections beyond the cap on open sessions are closed at once; once they go, requests are
// served again.
TEST(LocalApiAdmission, OpenSessionsAreCapped) {
    const fs::path root = fs::temp_directory_path() / ("tarvel-api-cap-" + std::to_string(::getpid()));
    const uint16_t port = ServeFrom(root, "");
    ASSERT_NE(port, 0);
    std::vector<int> fds;
    for (int i = 0; i < 320; ++i) {
        const int fd = ConnectIpv4("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int ended = 0;
    for (int fd : fds) ended += EndedWithin(fd, 0);
    EXPECT_GE(ended, 320 - 256);
    EXPECT_LE(ended, 320 - 256 + 8);  // those within the cap wait for their request
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(StatusFromHere(port), "400");
    fs::remove_all(root);
}

// The API shares its process with the relays: with a small descriptor limit, a flood of connections
// leaves at least a quarter of the descriptors free. The server runs in a child process (this same
// test program) whose limit is 256.
TEST(LocalApiAdmission, LeavesADescriptorReserve) {
    if (const char* folder = std::getenv("TARVEL_API_CHILD_FOLDER")) {
        rlimit lim{256, 256};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(2);
        const uint16_t port = ServeFrom(folder, "");
        std::printf("%d %d\n", static_cast<int>(port), static_cast<int>(::getpid()));
        std::fflush(stdout);
        for (;;) ::pause();
    }
    const fs::path root = fs::temp_directory_path() / ("tarvel-api-fd-" + std::to_string(::getpid()));
    const std::string command = "TARVEL_API_CHILD_FOLDER=" + root.string() +
                                " exec /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=LocalApiAdmission.LeavesADescriptorReserve";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    int port = 0, pid = 0;
    char line[256];
    while (std::fgets(line, sizeof line, child) && std::sscanf(line, "%d %d", &port, &pid) != 2) {
    }
    ASSERT_GT(port, 0);
    std::vector<int> fds;
    for (int i = 0; i < 300; ++i) fds.push_back(ConnectIpv4("127.0.0.1", static_cast<uint16_t>(port)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int inUse = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++inUse;
    }
    // One more may be in the middle of being refused.
    EXPECT_GE(256 - inUse, 64 - 1) << "the local API took the descriptors the relays need";
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    ::kill(pid, SIGKILL);
    ::pclose(child);
    fs::remove_all(root);
}

}  // namespace
