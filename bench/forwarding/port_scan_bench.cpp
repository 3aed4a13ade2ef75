// ScanPorts over the default forwarding range (30000-31499) while 10,000 sockets are open on the
// machine, against references measured in the same run: reading the system's four /proc socket
// tables once, without looking at their content, and the same scan through the /proc reader (the
// fallback when netlink is refused). Prints the ratios to the first reference.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "forwarding/port_probe.h"
#include "forwarding/port_table.h"
#include "platform/port_tables.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t ReadTablesOnce() {
    size_t bytes = 0;
    char buf[65536];
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes += static_cast<size_t>(n);
        ::close(fd);
    }
    return bytes;
}

template <class Fn>
double MedianMs(int rounds, Fn fn) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        fn();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int sockets = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    // Half listening TCP sockets, half UDP sockets, on ports the system picks.
    std::vector<std::unique_ptr<tarvel::testing::CHeldSocket>> held;
    for (int i = 0; i < sockets; ++i) {
        auto s = std::make_unique<tarvel::testing::CHeldSocket>(i % 2 ? SOCK_DGRAM : SOCK_STREAM, 0);
        if (!s->Ok()) break;
        held.push_back(std::move(s));
    }
    const size_t tableBytes = ReadTablesOnce();

    size_t sink = 0;
    const double reference = MedianMs(rounds, [&] { sink += ReadTablesOnce(); });
    const double scan = MedianMs(rounds, [&] {
        sink += tarvel::forwarding::ScanPorts(30000, 31500).size();
    });
    const double procScan = MedianMs(rounds, [&] {
        const tarvel::platform::PortSpan span{30000, 31500};
        sink += tarvel::forwarding::ScanPortLists(30000, 31500, tarvel::platform::ProcLocalPorts(IPPROTO_TCP, span),
                                                  tarvel::platform::ProcLocalPorts(IPPROTO_UDP, span))
                    .size();
    });
    const bool netlink = tarvel::platform::NetlinkLocalPorts(IPPROTO_TCP, {}).has_value() &&
                         tarvel::platform::NetlinkLocalPorts(IPPROTO_UDP, {}).has_value();
    std::printf("sockets open: %zu (tables %zu bytes); netlink socket diagnostics %s\n", held.size(), tableBytes,
                netlink ? "answer" : "refused (ScanPorts reads /proc)");
    std::printf("reference, read the four /proc socket tables once: %.3f ms (median of %d)\n", reference, rounds);
    std::printf("ScanPorts(30000, 31500): %.3f ms (median of %d)\n", scan, rounds);
    std::printf("the same scan through the /proc reader: %.3f ms (median of %d)\n", procScan, rounds);
    std::printf("ratio scan/reference: %.3f\n", scan / reference);
    std::printf("ratio /proc scan/reference: %.3f\n", procScan / reference);
    std::printf("ratio scan//proc scan: %.3f\n", scan / procScan);
    return sink == 0;
}
