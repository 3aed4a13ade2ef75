// The machine's local TCP and UDP ports, every state counted (listening, connected, closing),
// IPv4 and IPv6. Sorted ascending, duplicates kept. A table that cannot be read contributes
// nothing.
//
// The ports come from the kernel's socket diagnostics over netlink (sock_diag), filtered in the
// kernel to the asked source ports, so a look costs little however many sockets are open. When
// netlink is refused (no sock_diag, or no UDP diagnostics), that protocol's ports are read from
// the text tables /proc/net/{tcp,tcp6,udp,udp6} instead.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tarvel::platform {

// Local ports p with first <= p < end, walked in 16-bit arithmetic: first > end wraps past 65535
// to 0; first == end means every port.
struct PortSpan {
    uint16_t first = 0;
    uint16_t end = 0;
    bool Contains(uint16_t port) const {
        return first < end ? port >= first && port < end : first == end || port >= first || port < end;
    }
};

struct LocalPortLists {
    std::vector<uint16_t> tcp;
    std::vector<uint16_t> udp;
};

// One look at both tables, limited to the span.
LocalPortLists LocalPorts(PortSpan span);
std::vector<uint16_t> TcpLocalPorts();
std::vector<uint16_t> UdpLocalPorts();

// How many looks at the socket tables this process has made through the three functions above
// (each call is one look). Lets tests see how often a view reads the tables.
uint64_t PortTableLooks();

// The two readers on their own, for tests and benchmarks. protocol is IPPROTO_TCP or
// IPPROTO_UDP. The netlink reader gives nullopt when the kernel refuses the request.
std::optional<std::vector<uint16_t>> NetlinkLocalPorts(int protocol, PortSpan span);
std::vector<uint16_t> ProcLocalPorts(int protocol, PortSpan span);

}  // namespace tarvel::platform
