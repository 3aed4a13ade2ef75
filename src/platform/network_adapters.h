// The machine's network adapters with their IPv4 addresses, hardware address and default gateway
// (getifaddrs for addresses and MACs, /proc/net/route for the gateways).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvel::platform {

struct NetworkAdapter {
    std::string name;                 // interface name ("eth0")
    std::vector<std::string> ipv4;    // dotted addresses in the order the system lists them
    std::array<uint8_t, 6> mac{};     // first six bytes of the hardware address, zero when none
    bool hasMac = false;
    std::string gateway;              // dotted IPv4 of the interface's default route, empty when none
};

// In the order the system lists the interfaces; empty when they cannot be read.
std::vector<NetworkAdapter> ListNetworkAdapters();

// Gateways of default routes per interface from a /proc/net/route text: pairs (name, dotted gateway),
// first default route of each interface.
std::vector<std::pair<std::string, std::string>> DefaultGateways(const std::string& routeText);

// Twelve upper-case hex digits ("%02X" six times).
std::string MacText(const std::array<uint8_t, 6>& mac);

}  // namespace tarvel::platform
