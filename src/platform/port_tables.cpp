#include "platform/port_tables.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace tarvel::platform {
namespace {

// Appends the local port of every socket line of one /proc/net table: the second column is
// "ADDRESS:PORT" with the port in hex.
void AppendPorts(const char* table, std::vector<uint16_t>* ports) {
    std::ifstream in(table);
    if (!in) return;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        if (!(fields >> slot >> local)) continue;
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        try {
            const unsigned long port = std::stoul(local.substr(colon + 1), nullptr, 16);
            if (port <= 0xFFFF) ports->push_back(static_cast<uint16_t>(port));
        } catch (...) {
        }
    }
}

std::vector<uint16_t> Ports(const char* v4, const char* v6) {
    std::vector<uint16_t> ports;
    AppendPorts(v4, &ports);
    AppendPorts(v6, &ports);
    std::sort(ports.begin(), ports.end());
    return ports;
}

}  // namespace

std::vector<uint16_t> TcpLocalPorts() { return Ports("/proc/net/tcp", "/proc/net/tcp6"); }
std::vector<uint16_t> UdpLocalPorts() { return Ports("/proc/net/udp", "/proc/net/udp6"); }

}  // namespace tarvel::platform
