/*
 * Checks the adapter listing in three parts: gateways parsed from a saved route table, the text
 * form of a MAC address, and the live list of this machine. The live test relies on loopback
 * alone, because other adapters differ between machines.
 */
#include "platform/network_adapters.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace tarvel::platform {
namespace {

TEST(NetworkAdapters, DefaultGatewaysFromRouteTable) {
    const std::string text = testing_support::ReadFileText(std::string(TARVEL_FIXTURES_DIR) + "/proc_net_route.txt");
    ASSERT_FALSE(text.empty());
    const auto gateways = DefaultGateways(text);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"eth0", "192.168.1.1"},   // the first default route of eth0 counts, not the second
        {"wg0", "0.0.0.0"},        // a default route without a gateway
        {"eth2", "10.0.0.1"},
    };
    // Compares the order as well as the pairs, so the adapters must come out as listed above.
    EXPECT_EQ(gateways, expected);
}

TEST(NetworkAdapters, MacText) {
    EXPECT_EQ(MacText({0x00, 0x1a, 0x2B, 0xc3, 0x04, 0xff}), "001A2BC304FF");
    EXPECT_EQ(MacText({}), "000000000000");
}

TEST(NetworkAdapters, LoopbackIsListedWithItsAddress) {
    const auto adapters = ListNetworkAdapters();
    const auto lo = std::find_if(adapters.begin(), adapters.end(), [](const auto& a) { return a.name == "lo"; });
    ASSERT_NE(lo, adapters.end());
    EXPECT_NE(std::find(lo->ipv4.begin(), lo->ipv4.end(), "127.0.0.1"), lo->ipv4.end());
    EXPECT_EQ(MacText(lo->mac), "000000000000");
    // Without a default route through it, an adapter has an empty gateway, unlike wg0 above with
    // 0.0.0.0.
    EXPECT_EQ(lo->gateway, "");
}

}  // namespace
}  // namespace tarvel::platform
