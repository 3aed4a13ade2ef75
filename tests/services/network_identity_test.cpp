/*
 * Checks which adapter address is taken as the local one and how a MAC is looked up for it. The
 * choice is tested on made-up adapter records, so it does not depend on the machine; the lookup
 * and the full search run against the real adapters, with an environment variable able to override
 * the search.
 */
#include "services/network_identity.h"

#include <gtest/gtest.h>

#include "../platform/test_support.h"
#include "support/env_override.h"

namespace tarvel::services {
namespace {

const AdapterRecord kEthernet{"eth0", "192.168.1.5", "192.168.1.1", "001A2BC304FF"};
// It has an address, a gateway and a nonzero MAC, so none of the table's other skip rules would
// explain its rejection.
const AdapterRecord kVmware{"VMware Network Adapter VMnet8", "192.168.80.1", "192.168.80.2", "005056C00008"};

TEST(ChooseLocalIp, SkipRules) {
    // Takes the name last, unlike AdapterRecord, so that rows can leave it out.
    auto with = [](const char* ip, const char* gateway, const char* mac, const char* name = "eth1") {
        return AdapterRecord{name, ip, gateway, mac};
    };
    struct Case {
        const char* what;
        std::vector<AdapterRecord> adapters;
        std::string expected;
    } cases[] = {
        {"VMware first", {kVmware, kEthernet}, "192.168.1.5"},
        {"VMware last", {kEthernet, kVmware}, "192.168.1.5"},
        {"only VMware", {kVmware}, ""},
        {"vmware in lower case is not VMware", {with("172.16.0.9", "172.16.0.1", "0A0B0C0D0E0F", "vmware0")}, "172.16.0.9"},
        {"no gateway", {with("10.1.1.2", "", "0A0B0C0D0E0F"), kEthernet}, "192.168.1.5"},
        {"gateway 0.0.0.0", {with("10.1.1.2", "0.0.0.0", "0A0B0C0D0E0F"), kEthernet}, "192.168.1.5"},
        {"gateway 10.0.0.0", {with("10.0.0.5", "10.0.0.0", "0A0B0C0D0E0F"), kEthernet}, "192.168.1.5"},
        {"gateway 10.0.0.1", {with("10.0.0.5", "10.0.0.1", "0A0B0C0D0E0F"), kEthernet}, "10.0.0.5"},
        {"disconnected", {with("0.0.0.0", "192.168.1.1", "0A0B0C0D0E0F"), kEthernet}, "192.168.1.5"},
        {"zero MAC", {with("127.0.0.1", "127.0.0.2", "000000000000"), kEthernet}, "192.168.1.5"},
        {"unknown MAC is not a zero MAC", {with("10.2.2.2", "10.2.2.1", "")}, "10.2.2.2"},
        {"first acceptable wins", {kEthernet, with("10.0.0.5", "10.0.0.1", "0A0B0C0D0E0F")}, "192.168.1.5"},
        {"none acceptable", {with("0.0.0.0", "", "000000000000"), kVmware}, ""},
        {"no adapters", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ChooseLocalIp(c.adapters), c.expected) << c.what;
}

TEST(MacForIp, UnknownAddressIsEmptyAndLoopbackHasAZeroMac) {
    // This address is in a range reserved for documentation, so no adapter should carry it.
    EXPECT_EQ(MacForIp("203.0.113.77"), "");
    EXPECT_EQ(MacForIp(""), "");
    EXPECT_EQ(MacForIp("127.0.0.1"), "000000000000");
}

TEST(FindLocalIp, EnvironmentTakesPrecedence) {
    // The adapter rules skip loopback for its zero MAC, so this result can only come from the
    // variable.
    tarvel::testing::CEnvOverride env("TARVEL_LOCAL_IP", "127.0.0.1");
    EXPECT_EQ(FindLocalIp(), "127.0.0.1");
}

TEST(FindLocalIp, ChoosesAnAddressThisMachineCarries) {
    ::unsetenv("TARVEL_LOCAL_IP");
    const std::string ip = FindLocalIp();
    if (ip.empty()) GTEST_SKIP() << "no adapter with a default gateway here";
    const std::string mac = MacForIp(ip);
    // Twelve hex digits without separators; a zero MAC would contradict the rule that skips such
    // adapters.
    EXPECT_EQ(mac.size(), 12u);
    EXPECT_NE(mac, "000000000000");
}

}  // namespace
}  // namespace tarvel::services
