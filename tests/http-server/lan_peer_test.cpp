// A peer on another host reaches the local API only when [LocalApi] allow_lan=1. The other host is a
// network namespace joined to this one by a veth pair, so the peer's address is really not one of
// this machine's own. Needs root and iproute2; skipped otherwise.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "forwarding/local_api_binding.h"
#include "forwarding/port_probe.h"


namespace {

namespace fs = std::filesystem;

int Shell(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Capture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// A namespace "tvlan<pid>" with address 10.213.<n>.2, joined to 10.213.<n>.1 on this host.
class CPeerHost {
public:
    CPeerHost() {
        const int n = static_cast<int>(::getpid() % 250) + 1;
        name_ = "tvlan" + std::to_string(::getpid());
        hostIp_ = "10.213." + std::to_string(n) + ".1";
        const std::string peerIp = "10.213." + std::to_string(n) + ".2";
        const std::string vh = "tvh" + std::to_string(::getpid() % 100000);
        const std::string vp = "tvp" + std::to_string(::getpid() % 100000);
        ready_ = Shell("ip netns add " + name_) == 0 &&
                 Shell("ip link add " + vh + " type veth peer name " + vp) == 0 &&
                 Shell("ip link set " + vp + " netns " + name_) == 0 &&
                 Shell("ip addr add " + hostIp_ + "/30 dev " + vh) == 0 && Shell("ip link set " + vh + " up") == 0 &&
                 Shell("ip netns exec " + name_ + " ip addr add " + peerIp + "/30 dev " + vp) == 0 &&
                 Shell("ip netns exec " + name_ + " ip link set " + vp + " up") == 0 &&
                 Shell("ip netns exec " + name_ + " ip link set lo up") == 0;
        hostLink_ = vh;
    }
    ~CPeerHost() {
        Shell("ip link del " + hostLink_);
        Shell("ip netns del " + name_);
    }
    bool Ready() const { return ready_; }
    const std::string& HostIp() const { return hostIp_; }

    // Status code of a GET from the peer host to the local API on this host ("000" when unreachable).
    std::string StatusFromPeer(uint16_t port, const std::string& query) const {
        return Capture("ip netns exec " + name_ + " curl -s -o /dev/null --max-time 10 -w '%{http_code}' 'http://" +
                       hostIp_ + ":" + std::to_string(port) + query + "'");
    }

private:
    std::string name_, hostIp_, hostLink_;
    bool ready_ = false;
};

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

    // num=0 is a bad request: a peer that passes the peer rule gets 400, a refused one 403.
    EXPECT_EQ(peer.StatusFromPeer(closed, "/api/get_ip_list?num=0"), "403");
    EXPECT_EQ(peer.StatusFromPeer(open, "/api/get_ip_list?num=0"), "400");
    // This machine itself, through the same non-loopback address, is served by both.
    EXPECT_EQ(Capture("curl -s -o /dev/null --max-time 10 -w '%{http_code}' 'http://" + peer.HostIp() + ":" +
                      std::to_string(closed) + "/api/get_ip_list?num=0'"),
              "400");
    fs::remove_all(root);
}

}  // namespace
