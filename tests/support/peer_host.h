// Another host for network tests: a network namespace of the test's own, joined to this one by a
// veth pair (needs root and iproute2), and the shell helpers that set it up.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarvel::testing {

// Runs command with its output dropped; its exit code (-1 when it did not exit).
inline int Shell(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What command prints on its standard output.
inline std::string Capture(const std::string& command) {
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
    // Moves the calling thread (only it) into the peer's network; false when it cannot.
    bool JoinThisThread() const {
        const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool joined = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
        if (ns >= 0) ::close(ns);
        return joined;
    }
    const std::string& HostIp() const { return hostIp_; }
    const std::string& Name() const { return name_; }

    // Status code of a GET from the peer host to the local API on this host ("000" when unreachable).
    std::string StatusFromPeer(uint16_t port, const std::string& query) const {
        return Capture("ip netns exec " + name_ + " curl -s -o /dev/null --max-time 10 -w '%{http_code}' 'http://" +
                       hostIp_ + ":" + std::to_string(port) + query + "'");
    }

private:
    std::string name_, hostIp_, hostLink_;
    bool ready_ = false;
};

}  // namespace tarvel::testing
