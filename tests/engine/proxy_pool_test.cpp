// The pool's choice on its own, over many proxies and hosts: what the socket tests cannot cover
// in reasonable time (the ring's balance and how few hosts move over 1,000 hosts), and the text
// the exports read.
#include <gtest/gtest.h>

#include <map>

#include "proxy_pool.h"

namespace tarvel::engine {
namespace {

// A pool of n proxies on 127.0.0.1 ports 20000.. (nothing is dialled here).
std::shared_ptr<CProxyPool> MakePool(PoolStrategy strategy, int n, PoolLimits limits = {}) {
    auto total = std::make_shared<CListenerStats>();
    std::vector<std::unique_ptr<CProxyPool::CMember>> members;
    for (int i = 0; i < n; ++i) {
        auto route = std::make_shared<CRoute>();
        route->upstream = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), uint16_t(20000 + i));
        route->user = "u";
        route->stats = std::make_shared<CListenerStats>(total);
        auto m = std::make_unique<CProxyPool::CMember>();
        m->host = "127.0.0.1";
        m->port = uint16_t(20000 + i);
        m->route = std::move(route);
        members.push_back(std::move(m));
    }
    return std::make_shared<CProxyPool>(strategy, std::move(members), limits);
}

Target Host(int i) { return {Target::Kind::kDomain, "site" + std::to_string(i) + ".example", 443}; }

TEST(ProxyPool, TargetHashBalancesAndMovesOnlyTheHostsOfAProxyThatGoesDown) {
    auto pool = MakePool(PoolStrategy::kTargetHash, 8);
    constexpr int kHosts = 1000;
    std::vector<int> before(kHosts);
    std::map<int, int> share;
    for (int h = 0; h < kHosts; ++h) ++share[before[h] = pool->ChooseIndex(Host(h))];
    // 125 each on average; 160 points per proxy keep every share within a wide margin of it.
    for (int m = 0; m < 8; ++m) {
        EXPECT_GT(share[m], 60) << m;
        EXPECT_LT(share[m], 200) << m;
    }
    // The same host, in any case, lands on the same proxy.
    EXPECT_EQ(pool->ChooseIndex({Target::Kind::kDomain, "SITE7.Example", 443}), before[7]);

    ASSERT_TRUE(pool->SetMember(3, false, -1));
    std::map<int, int> gained;
    for (int h = 0; h < kHosts; ++h) {
        const int now = pool->ChooseIndex(Host(h));
        if (before[h] != 3) {
            ASSERT_EQ(now, before[h]) << "host " << h << " moved though its proxy is up";
        } else {
            ASSERT_NE(now, 3);
            ++gained[now];
        }
    }
    // The dead proxy's hosts spread over several others, not all onto one neighbour.
    EXPECT_GE(gained.size(), 3u);
    ASSERT_TRUE(pool->SetMember(3, true, -1));
    for (int h = 0; h < kHosts; ++h) ASSERT_EQ(pool->ChooseIndex(Host(h)), before[h]);
}

TEST(ProxyPool, EachStrategyChoosesAmongTheProxiesThatAreUp) {
    struct Case {
        PoolStrategy strategy;
        std::vector<bool> up;
        std::vector<int> latencies;  // the checker's, -1 unknown
        std::vector<int> expected;   // the first choices in turn (all of them for rr)
    } cases[] = {
        {PoolStrategy::kRoundRobin, {true, true, true}, {-1, -1, -1}, {0, 1, 2, 0, 1, 2}},
        {PoolStrategy::kRoundRobin, {true, false, true}, {-1, -1, -1}, {0, 2, 2, 0, 2, 2}},
        {PoolStrategy::kFirstUp, {false, true, true}, {-1, -1, -1}, {1, 1, 1}},
        {PoolStrategy::kFastest, {true, true, true}, {30, 10, 20}, {1, 1}},
        {PoolStrategy::kFastest, {true, false, true}, {30, 10, 20}, {2, 2}},
        {PoolStrategy::kFastest, {true, true, true}, {30, 10, -1}, {2, 2}},  // unmeasured first
        {PoolStrategy::kFastest, {true, true, true}, {10, 10, 10}, {0, 0}},  // ties by order
        {PoolStrategy::kFirstUp, {false, false, false}, {-1, -1, -1}, {-1, -1}},
    };
    for (const Case& c : cases) {
        auto pool = MakePool(c.strategy, int(c.up.size()));
        for (size_t i = 0; i < c.up.size(); ++i) pool->SetMember(i, c.up[i], c.latencies[i]);
        std::vector<int> got;
        for (size_t k = 0; k < c.expected.size(); ++k) got.push_back(pool->ChooseIndex(Host(int(k))));
        EXPECT_EQ(got, c.expected) << PoolStrategyName(c.strategy);
        EXPECT_EQ(pool->Refused(), c.expected[0] < 0 ? c.expected.size() : 0u);
    }
}

TEST(ProxyPool, HandshakeFailuresLeaveAProxyOutForTheTimeOutOnly) {
    auto pool = MakePool(PoolStrategy::kFirstUp, 2, PoolLimits{2, 60000});
    CListenerStats& failing = *pool->Member(0).route->stats;
    failing.UpstreamFailed(int(Failure::kTargetRefused) + 1);  // the target's fault, not the proxy's
    failing.UpstreamFailed(int(Failure::kTargetRefused) + 1);
    EXPECT_EQ(pool->ChooseIndex(Host(0)), 0);
    failing.UpstreamFailed(int(Failure::kUpstreamUnreachable) + 1);
    EXPECT_EQ(pool->ChooseIndex(Host(0)), 0) << "one failure is not max_fails";
    failing.UpstreamFailed(int(Failure::kUpstreamAuth) + 1);
    EXPECT_EQ(pool->ChooseIndex(Host(0)), 1);
    EXPECT_FALSE(pool->Up(0, SteadyMsNow()));
    EXPECT_TRUE(pool->Up(0, SteadyMsNow() + 60000)) << "tried again once fail_timeout is over";
    failing.Handshake(5);  // a good handshake forgets the failures
    EXPECT_EQ(pool->ChooseIndex(Host(0)), 0);
    // Avoiding a proxy that just failed a tunnel: the other one, or none without a refusal.
    EXPECT_EQ(pool->ChooseIndex(Host(0), pool->Member(0).route.get()), 1);
    pool->SetMember(1, false, -1);
    EXPECT_EQ(pool->ChooseIndex(Host(0), pool->Member(0).route.get()), -1);
    EXPECT_EQ(pool->Refused(), 0u);
}

TEST(ProxyPool, MemberTextAndStrategyNames) {
    std::vector<PoolMemberText> m;
    ASSERT_TRUE(ParsePoolMembers("1.2.3.4\t1080\tuser\tpa ss\r\n\nh.example\t8080\t\t\n", m));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].host, "1.2.3.4");
    EXPECT_EQ(m[0].password, "pa ss");
    EXPECT_EQ(m[1].port, "8080");
    EXPECT_EQ(m[1].user, "");
    for (const char* bad : {"1.2.3.4\t1080\tuser\n", "1.2.3.4\t1080\tu\tp\textra\n", "just a line"})
        EXPECT_FALSE(ParsePoolMembers(bad, m)) << bad;
    ASSERT_TRUE(ParsePoolMembers("", m));
    EXPECT_TRUE(m.empty());
    for (const char* name : {"rr", "ha", "lha", "dh"}) {
        PoolStrategy s;
        ASSERT_TRUE(ParsePoolStrategy(name, s)) << name;
        EXPECT_STREQ(PoolStrategyName(s), name);
    }
    PoolStrategy s;
    EXPECT_FALSE(ParsePoolStrategy("RR", s));
    EXPECT_FALSE(ParsePoolStrategy("", s));
}

}  // namespace
}  // namespace tarvel::engine
