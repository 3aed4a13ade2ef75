// ScanPorts over the default forwarding range (30000-31499) while 10,000 sockets are open on the
// machine, against a reference measured in the same run: reading the system's four socket tables
// once, without looking at their content. Prints the ratio (scan time / reference time).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "forwarding/port_probe.h"
#include "forwarding/port_table.h"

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
    std::printf("sockets open: %zu (tables %zu bytes)\n", held.size(), tableBytes);
    std::printf("reference, read the socket tables once: %.3f ms (median of %d)\n", reference, rounds);
    std::printf("ScanPorts(30000, 31500): %.3f ms (median of %d)\n", scan, rounds);
    std::printf("ratio scan/reference: %.2f\n", scan / reference);
    return sink == 0;
}
