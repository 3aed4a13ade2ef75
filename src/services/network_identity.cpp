/*
 * Picks one IPv4 address to present as this machine's own and finds the hardware address that goes
 * with an address. FindLocalIp turns one snapshot of the adapters into plain records, and
 * ChooseLocalIp applies its rules to those records alone, without touching the system. An override
 * from the settings ends the search before the adapters are listed.
 */
#include "services/network_identity.h"

#include "platform/network_adapters.h"
#include "services/settings.h"

namespace tarvel::services {
namespace {

std::string MacForIpIn(const std::vector<platform::NetworkAdapter>& adapters, const std::string& ip) {
    for (const auto& a : adapters)
        for (const auto& address : a.ipv4)
            if (address == ip) return platform::MacText(a.mac);
    return {};
}

}  // namespace

std::string ChooseLocalIp(const std::vector<AdapterRecord>& adapters) {
    for (const auto& a : adapters) {
        if (a.mac == "000000000000" || a.firstIp == "0.0.0.0" || a.gateway == "0.0.0.0" ||
            a.gateway == "10.0.0.0" || a.gateway.empty() || a.description.find("VMware") != std::string::npos)
            continue;
        return a.firstIp;
    }
    return {};
}

std::string FindLocalIp() {
    if (std::string ip = LocalIpOverride(); !ip.empty()) return ip;
    // One snapshot of the adapters serves every record; nothing waits between adapters.
    const auto adapters = platform::ListNetworkAdapters();
    std::vector<AdapterRecord> records;
    for (const auto& a : adapters) {
        AdapterRecord r;
        r.description = a.name;
        r.firstIp = a.ipv4.empty() ? "0.0.0.0" : a.ipv4.front();
        r.gateway = a.gateway;
        // The lookup goes by address, not by adapter: if two adapters carry the same address, both
        // records get the MAC of the first.
        r.mac = MacForIpIn(adapters, r.firstIp);
        records.push_back(std::move(r));
    }
    return ChooseLocalIp(records);
}

std::string MacForIp(const std::string& ip) { return MacForIpIn(platform::ListNetworkAdapters(), ip); }

}  // namespace tarvel::services
