// The machine's local (LAN) IPv4 address offered to other programs, chosen from the adapters.
#pragma once

#include <string>
#include <vector>

namespace tarvel::services {

struct AdapterRecord {
    std::string description;  // interface name on this platform
    std::string firstIp;      // dotted IPv4, "0.0.0.0" when none
    std::string gateway;      // dotted IPv4 of the default gateway, empty when none
    std::string mac;          // MacForIp(firstIp): 12 upper-case hex digits or empty
};

// The skip rules over a list of adapters, in order; empty when none qualifies.
std::string ChooseLocalIp(const std::vector<AdapterRecord>& adapters);
// TARVEL_LOCAL_IP when set, otherwise ChooseLocalIp over the machine's adapters. Never sleeps.
std::string FindLocalIp();
// MAC text of the adapter that carries ip, or empty.
std::string MacForIp(const std::string& ip);

}  // namespace tarvel::services
