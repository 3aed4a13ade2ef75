// Pool ports against real upstream proxies (microsocks, each leaving from an address of its own so
// the origin tells which proxy carried a connection): how each strategy spreads the connections,
// what happens when proxies die and come back, and the pool's live state.
#include <gtest/gtest.h>

#include <map>

#include "pool_fixture.h"
#include "support/wait_until.h"

namespace tarvel::enginetest {
namespace {

using tarvel::testing::WaitUntil;

const std::string kUser = "pooluser";
const std::string kPass = "pool-pass-7";

// A pool port over `n` fresh microsocks, with the given strategy.
struct CPoolRig {
    CPoolRig(int n, const std::string& strategy, const std::string& config = "")
        : engine(config), calls(engine), members(n, kUser, kPass) {
        for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
            const int p = FreePort();
            if (calls.StartPool(std::to_string(p), members.Text(), strategy) == 0) port = p;
        }
    }
    // The member index that carried one connection to `host` (-1: refused or failed).
    int Through(const std::string& host = "127.0.0.1", int* code = nullptr) {
        return members.IndexFrom(Socks5Through(port, host, origin.Port(), code));
    }
    PoolState State() {
        PoolState s;
        EXPECT_TRUE(ParsePoolState(calls.State(std::to_string(port)), s));
        return s;
    }
    CEngineLib engine;
    CPoolCalls calls;
    CMemberSet members;
    CPeerOrigin origin;
    int port = 0;
};

TEST(PoolPort, RoundRobinSpreadsConnectionsEvenlyAndTheStateCountsThem) {
    CPoolRig rig(4, "rr");
    ASSERT_TRUE(rig.calls.Loaded());
    ASSERT_NE(rig.port, 0);
    std::map<int, int> carried;
    constexpr int kConnections = 1000;
    for (int i = 0; i < kConnections; ++i) ++carried[rig.Through()];
    ASSERT_EQ(carried.count(-1), 0u) << carried[-1] << " connections failed";
    for (int m = 0; m < 4; ++m) {
        EXPECT_GE(carried[m], 250 * 95 / 100) << "member " << m;
        EXPECT_LE(carried[m], 250 * 105 / 100) << "member " << m;
    }
    // The engine's own figures say the same, member by member.
    ASSERT_TRUE(WaitUntil([&] { return rig.State().open == 0; }, std::chrono::seconds(10)));
    const PoolState s = rig.State();
    EXPECT_EQ(s.strategy, "rr");
    EXPECT_EQ(s.connections, uint64_t(kConnections));
    EXPECT_EQ(s.refused, 0u);
    ASSERT_EQ(s.members.size(), 4u);
    for (int m = 0; m < 4; ++m) {
        EXPECT_EQ(s.members[m].index, m);
        EXPECT_EQ(s.members[m].port, rig.members.proxies[m]->Port());
        EXPECT_TRUE(s.members[m].up);
        EXPECT_EQ(s.members[m].connections, uint64_t(carried[m]));
        EXPECT_GT(s.members[m].bytesDown, 0u);
        EXPECT_GE(s.members[m].latencyMs, 0);
    }
}

}  // namespace
}  // namespace tarvel::enginetest
