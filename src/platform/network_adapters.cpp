/*
 * Builds the adapter list in two passes: getifaddrs supplies names, IPv4 and hardware addresses,
 * then the kernel's route table supplies gateways, matched to the adapters by name. If the route
 * file cannot be read, its text is empty and the adapters come back without gateways.
 * DefaultGateways works on text alone, so it can be run on any table without touching the system.
 */
#include "platform/network_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tarvel::platform {
namespace {

// getifaddrs gives one entry per address, so an interface can turn up several times; its entries
// are merged here by name. The reference holds only until the next call, which may grow the vector
// and move its elements.
NetworkAdapter& AdapterNamed(std::vector<NetworkAdapter>* list, const std::string& name) {
    for (auto& a : *list)
        if (a.name == name) return a;
    list->push_back({});
    list->back().name = name;
    return list->back();
}

std::string ReadFile(const char* path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::string MacText(const std::array<uint8_t, 6>& mac) {
    // Twelve digits and the closing zero.
    char text[13];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::vector<std::pair<std::string, std::string>> DefaultGateways(const std::string& routeText) {
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; addresses are hex in
    // network byte order as the kernel stores them.
    std::vector<std::pair<std::string, std::string>> gateways;
    std::istringstream in(routeText);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string iface, dest, gw, flags, refcnt, use, metric, mask;
        if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
        unsigned long d, m, g, fl;
        try {
            d = std::stoul(dest, nullptr, 16);
            m = std::stoul(mask, nullptr, 16);
            g = std::stoul(gw, nullptr, 16);
            fl = std::stoul(flags, nullptr, 16);
        } catch (...) {
            continue;
        }
        // A default route has both destination and mask zero; a zero destination with a non-zero
        // mask covers only part of the address space.
        if (d != 0 || m != 0 || !(fl & RTF_UP)) continue;
        const bool known = std::any_of(gateways.begin(), gateways.end(),
                                       [&](const auto& p) { return p.first == iface; });
        // Metrics are not compared: the route listed first for an interface wins.
        if (known) continue;
        in_addr addr {};
        // No htonl here: on a little-endian machine the text 04030201 lands in memory as the bytes
        // 1, 2, 3, 4, which is already network order.
        addr.s_addr = static_cast<in_addr_t>(g);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &addr, text, sizeof text);
        gateways.emplace_back(iface, text);
    }
    return gateways;
}

std::vector<NetworkAdapter> ListNetworkAdapters() {
    std::vector<NetworkAdapter> adapters;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return adapters;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_name) continue;
        // Done before the address check so that an interface without an address is still listed.
        NetworkAdapter& a = AdapterNamed(&adapters, it->ifa_name);
        if (!it->ifa_addr) continue;
        if (it->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
            a.ipv4.emplace_back(text);
        } else if (it->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<sockaddr_ll*>(it->ifa_addr);
            if (ll->sll_halen >= 6) {
                std::copy(ll->sll_addr, ll->sll_addr + 6, a.mac.begin());
                a.hasMac = true;
            }
        }
    }
    ::freeifaddrs(list);
    for (const auto& [iface, gw] : DefaultGateways(ReadFile("/proc/net/route")))
        for (auto& a : adapters)
            if (a.name == iface) a.gateway = gw;
    return adapters;
}

}  // namespace tarvel::platform
