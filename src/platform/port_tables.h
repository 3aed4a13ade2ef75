// The machine's local TCP and UDP ports, every state counted (listening, connected, closing),
// IPv4 and IPv6, read from /proc/net/{tcp,tcp6,udp,udp6}. Sorted ascending, duplicates kept.
// A table that cannot be read contributes nothing.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvel::platform {

std::vector<uint16_t> TcpLocalPorts();
std::vector<uint16_t> UdpLocalPorts();

}  // namespace tarvel::platform
