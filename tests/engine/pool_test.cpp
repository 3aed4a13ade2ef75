// Pool ports against real upstream proxies (microsocks, each leaving from an address of its own so
// the origin tells which proxy carried a connection): how each strategy spreads the connections,
// what happens when proxies die and come back, and the pool's live state.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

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
    // The listener is one more line of GetIpState, with the pool's totals.
    const auto line = rig.calls.ListenerFields(std::to_string(rig.port));
    ASSERT_EQ(line.size(), 12u);
    EXPECT_EQ(line[3], std::to_string(kConnections));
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

// With short fail_timeout: a dead proxy is tried again soon after, as the test waits for.
const std::string kShortFailTimeout = "[Engine]\npool_fail_timeout_ms=300\n";

TEST(PoolPort, FirstUpUsesTheFirstProxyUntilItDiesThenTheNextAndReturns) {
    CPoolRig rig(3, "ha", kShortFailTimeout);
    ASSERT_NE(rig.port, 0);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(rig.Through(), 0);

    rig.members.proxies[0]->Kill();
    // The second proxy carries every connection, none is lost: a connection the dead proxy
    // refuses goes on to the next proxy, until the dead one is left out (and also when it is
    // tried again after fail_timeout).
    for (int i = 0; i < 20; ++i) ASSERT_EQ(rig.Through(), 1) << "connection " << i;
    const PoolState down = rig.State();
    EXPECT_GE(down.members[0].failuresInARow, 2u);
    // One proxy down does not make the pool down (the listener's last field).
    EXPECT_EQ(rig.calls.ListenerFields(std::to_string(rig.port)).back(), "0");
    EXPECT_TRUE(down.members[1].up);
    EXPECT_TRUE(down.members[2].up);

    // Back: the first proxy carries the connections again once its time out is over.
    rig.members.proxies[0]->Restart();
    ASSERT_TRUE(WaitUntil([&] { return rig.Through() == 0; }, std::chrono::seconds(20)));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(rig.Through(), 0);
    EXPECT_EQ(rig.State().members[0].failuresInARow, 0u);
}

TEST(PoolPort, TheCheckersWordTakesAProxyOutAndBringsItBackAtOnce) {
    CPoolRig rig(2, "ha");  // the engine's own fail_timeout (30 s) plays no part here
    ASSERT_NE(rig.port, 0);
    ASSERT_EQ(rig.Through(), 0);
    ASSERT_EQ(rig.calls.SetMember(std::to_string(rig.port), 0, 0, -1), 0);
    EXPECT_FALSE(rig.State().members[0].up);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(rig.Through(), 1);
    ASSERT_EQ(rig.calls.SetMember(std::to_string(rig.port), 0, 1, 40), 0);
    EXPECT_TRUE(rig.State().members[0].up);
    EXPECT_EQ(rig.State().members[0].latencyMs, 40);
    ASSERT_EQ(rig.Through(), 0);
    // No such member, no such pool.
    EXPECT_EQ(rig.calls.SetMember(std::to_string(rig.port), 2, 1, -1), 1);
    EXPECT_EQ(rig.calls.SetMember(std::to_string(rig.port), -1, 1, -1), 1);
    EXPECT_EQ(rig.calls.SetMember(std::to_string(FreePort()), 0, 1, -1), 1);
}

TEST(PoolPort, FastestFollowsTheFasterProxyWhenTheLatenciesChange) {
    CEngineLib engine;
    CPoolCalls calls(engine);
    CMemberSet members(2, kUser, kPass);
    CDelayShim slowA(members.proxies[0]->Port()), slowB(members.proxies[1]->Port());
    CPeerOrigin origin;
    slowB.SetDelayMs(150);
    const std::string text = "127.0.0.1\t" + std::to_string(slowA.Port()) + "\t" + kUser + "\t" + kPass + "\n" +
                             "127.0.0.1\t" + std::to_string(slowB.Port()) + "\t" + kUser + "\t" + kPass + "\n";
    const int port = FreePort();
    ASSERT_EQ(calls.StartPool(std::to_string(port), text, "lha"), 0);
    auto through = [&] { return members.IndexFrom(Socks5Through(port, "127.0.0.1", origin.Port())); };

    // Each proxy is measured once (the unmeasured go first), then the faster one carries them.
    EXPECT_EQ(through(), 0);
    EXPECT_EQ(through(), 1);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(through(), 0);

    // A slows down, B speeds up: the tunnels through A show it, and B takes over.
    slowA.SetDelayMs(400);
    slowB.SetDelayMs(0);
    int viaA = 0;
    while (through() != 1) ASSERT_LT(++viaA, 20) << "never left the slowed proxy";
    for (int i = 0; i < 10; ++i) ASSERT_EQ(through(), 1);
    PoolState s;
    ASSERT_TRUE(ParsePoolState(calls.State(std::to_string(port)), s));
    EXPECT_GT(s.members[0].latencyMs, s.members[1].latencyMs);

    // The health checker's latencies rank before the engine's own measure.
    ASSERT_EQ(calls.SetMember(std::to_string(port), 0, 1, 5), 0);
    ASSERT_EQ(calls.SetMember(std::to_string(port), 1, 1, 900), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(through(), 0);
}

TEST(PoolPort, TargetHashKeepsEachHostOnItsProxyAndMovesOnlyTheDeadProxysHosts) {
    CPoolRig rig(4, "dh", kShortFailTimeout);
    ASSERT_NE(rig.port, 0);
    // 100 targets: addresses of this machine the origin answers on, named as the client names them.
    std::vector<std::string> hosts;
    for (int i = 1; i <= 100; ++i) hosts.push_back("127.1." + std::to_string(i / 50) + "." + std::to_string(i % 50 + 1));
    std::map<std::string, int> first;
    std::map<int, int> share;
    for (const auto& h : hosts) {
        first[h] = rig.Through(h);
        ASSERT_GE(first[h], 0) << h;
        ++share[first[h]];
    }
    for (int m = 0; m < 4; ++m) EXPECT_GE(share[m], 8) << "member " << m << " has almost no hosts";
    for (int round = 0; round < 2; ++round)
        for (const auto& h : hosts) ASSERT_EQ(rig.Through(h), first[h]) << h;

    rig.members.proxies[2]->Kill();
    std::map<std::string, int> after;
    // No connection is lost: one that the dead proxy refuses goes on along the ring.
    for (const auto& h : hosts) {
        after[h] = rig.Through(h);
        ASSERT_GE(after[h], 0) << h;
    }
    int moved = 0;
    for (const auto& h : hosts) {
        if (first[h] == 2) {
            EXPECT_NE(after[h], 2) << h;
            ++moved;
        } else {
            EXPECT_EQ(after[h], first[h]) << h << " moved though its proxy is alive";
        }
    }
    EXPECT_EQ(moved, share[2]);
    // Back: its hosts come back to it, and they alone.
    rig.members.proxies[2]->Restart();
    for (const auto& h : hosts) {
        if (first[h] != 2) continue;
        ASSERT_TRUE(WaitUntil([&] { return rig.Through(h) == 2; }, std::chrono::seconds(20))) << h;
    }
    for (const auto& h : hosts) ASSERT_EQ(rig.Through(h), first[h]) << h;
}

TEST(PoolPort, EveryProxyDownIsAGeneralFailureInEachProtocolAndTheNextConnectionAfterOneIsBackIsServed) {
    CPoolRig rig(2, "rr", kShortFailTimeout);
    ASSERT_NE(rig.port, 0);
    ASSERT_GE(rig.Through(), 0);
    for (auto& p : rig.members.proxies) p->Kill();
    // Each proxy fails its handshakes until it is left out; then nothing is dialled at all.
    ASSERT_TRUE(WaitUntil([&] {
        rig.Through();
        return rig.State().refused > 0;
    }, std::chrono::seconds(20)));
    for (const auto& m : rig.State().members) EXPECT_FALSE(m.up);
    // The checker agrees, so fail_timeout's retries play no part in the answers below.
    for (int i = 0; i < 2; ++i) rig.calls.SetMember(std::to_string(rig.port), i, 0, -1);
    const uint64_t refusedBefore = rig.State().refused;

    int code = 0;
    EXPECT_EQ(rig.Through("127.0.0.1", &code), -1);
    EXPECT_EQ(code, 1) << "SOCKS5 general failure";
    {
        CClient c(rig.port);
        std::string req("\x04\x01", 2);
        req += char(rig.origin.Port() >> 8);
        req += char(rig.origin.Port() & 0xff);
        req += std::string("\x7f\x00\x00\x01", 4) + std::string("u\0", 2);
        std::string reply;
        ASSERT_TRUE(c.Send(req));
        ASSERT_TRUE(c.ReadExact(8, reply));
        EXPECT_EQ(uint8_t(reply[1]), 0x5B) << "SOCKS4 request rejected or failed";
    }
    {
        CClient c(rig.port);
        std::string answer;
        ASSERT_TRUE(c.Send("CONNECT 127.0.0.1:" + std::to_string(rig.origin.Port()) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(c.ReadToEnd(answer));
        EXPECT_EQ(answer.rfind("HTTP/1.1 502 ", 0), 0u) << answer;
        EXPECT_NE(answer.find("every proxy of the pool is down"), std::string::npos) << answer;
    }
    EXPECT_EQ(rig.State().refused, refusedBefore + 3);
    // The listener's own line says the pool is down, and why.
    const auto line = rig.calls.ListenerFields(std::to_string(rig.port));
    ASSERT_EQ(line.size(), 12u);
    EXPECT_EQ(line[9], "every proxy of the pool is down");
    EXPECT_EQ(line[11], "1");

    // One comes back and the checker says so: the very next connection goes through it.
    rig.members.proxies[1]->Restart();
    ASSERT_EQ(rig.calls.SetMember(std::to_string(rig.port), 1, 1, -1), 0);
    EXPECT_EQ(rig.Through(), 1);
    EXPECT_EQ(rig.calls.ListenerFields(std::to_string(rig.port)).back(), "0");
}

TEST(PoolPort, TheEnginesOwnTimeOutBringsADeadProxyBackWithoutTheChecker) {
    CPoolRig rig(1, "ha", kShortFailTimeout);
    ASSERT_NE(rig.port, 0);
    rig.members.proxies[0]->Kill();
    ASSERT_TRUE(WaitUntil([&] {
        rig.Through();
        return rig.State().refused > 0;
    }, std::chrono::seconds(20)));
    rig.members.proxies[0]->Restart();
    // Once fail_timeout is over the state says up, and the next connection is served.
    ASSERT_TRUE(WaitUntil([&] { return rig.State().members[0].up; }, std::chrono::seconds(20)));
    EXPECT_EQ(rig.Through(), 0);
}

TEST(PoolPort, EveryClientProtocolGoesThroughAPool) {
    CPoolRig rig(2, "rr");
    ASSERT_NE(rig.port, 0);
    COrigin origin("pooled");
    const std::string proxy = "127.0.0.1:" + std::to_string(rig.port);
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"socks5", {"--proxy", "socks5://" + proxy}},
        {"socks5h", {"--proxy", "socks5h://" + proxy}},
        {"socks4", {"--proxy", "socks4://" + proxy}},
        {"socks4a", {"--proxy", "socks4a://" + proxy}},
        {"http absolute-URI", {"--proxy", "http://" + proxy}},
        {"http CONNECT", {"--proxy", "http://" + proxy, "--proxytunnel"}},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 2; ++i) {  // both proxies of the pool
            std::vector<std::string> argv = {Curl(), "-s", "--max-time", "20"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            argv.push_back(url);
            std::string out;
            EXPECT_EQ(RunCapture(argv, out), 0) << c.name;
            EXPECT_EQ(out, "origin pooled") << c.name;
        }
    }
    const PoolState s = rig.State();
    EXPECT_EQ(s.members[0].connections, 6u);
    EXPECT_EQ(s.members[1].connections, 6u);
}

TEST(PoolPort, StartingAgainReplacesMembersAndStrategyInPlaceAndStopIpStopsIt) {
    CPoolRig rig(3, "rr");
    ASSERT_NE(rig.port, 0);
    const std::string port = std::to_string(rig.port);
    CClient open(rig.port);  // a tunnel open across the change
    ASSERT_EQ(Socks5Connect(open, "127.0.0.1", rig.origin.Port()), 0);
    std::string seen;
    ASSERT_TRUE(open.ReadToEnd(seen));

    // Only the last two proxies, first-up: the listener stays, the third proxy carries nothing.
    std::string two = rig.members.Text();
    two.erase(0, two.find('\n') + 1);
    ASSERT_EQ(rig.calls.StartPool(port, two, "ha"), 0);
    PoolState s = rig.State();
    EXPECT_EQ(s.strategy, "ha");
    ASSERT_EQ(s.members.size(), 2u);
    EXPECT_EQ(s.members[0].port, rig.members.proxies[1]->Port());
    EXPECT_EQ(s.connections, 1u) << "the pool's figures go on";
    for (int i = 0; i < 4; ++i) ASSERT_EQ(rig.Through(), 1);

    // Bad arguments change nothing.
    struct Bad {
        const char* why;
        std::string members, strategy;
    } bad[] = {
        {"no member", "", "rr"},
        {"unknown strategy", two, "random"},
        {"three fields", "127.0.0.1\t1080\tuser\n", "rr"},
        {"bad port", "127.0.0.1\t99999\tu\tp\n", "rr"},
        {"no host", "\t1080\tu\tp\n", "rr"},
    };
    for (const auto& b : bad) EXPECT_EQ(rig.calls.StartPool(port, b.members, b.strategy), 1) << b.why;
    EXPECT_EQ(rig.State().strategy, "ha");

    // A relay's port does not become a pool, and a relay has no pool state.
    const int relay = rig.engine.Relay(rig.members.proxies[0]->Port(), kUser, kPass);
    ASSERT_NE(relay, 0);
    EXPECT_EQ(rig.calls.StartPool(std::to_string(relay), two, "rr"), 2);
    EXPECT_EQ(rig.calls.State(std::to_string(relay)), "");

    ASSERT_EQ(rig.engine.StopIp("127.0.0.1", port), 0);
    EXPECT_EQ(rig.calls.State(port), "");
    CClient after(rig.port, 1000);
    EXPECT_FALSE(after.Connected());
}

// Every seed of the local handshake corpora, sent to a pool port as a client would: the engine
// answers or closes, and serves the next client as before.
TEST(PoolPort, TheHandshakeCorpusAgainstAPoolLeavesItServing) {
    for (const char* strategy : {"dh", "rr"}) {
        CPoolRig rig(2, strategy, "[Engine]\nconnect_timeout_ms=3000\nhandshake_timeout_ms=3000\n");
        ASSERT_NE(rig.port, 0);
        int replayed = 0;
        for (const char* corpus : {"fuzz_socks_handshake", "fuzz_http_request"}) {
            const std::string dir = std::string(TARVEL_SOURCE_DIR) + "/tests/fuzz/corpus/" + corpus + "/";
            DIR* d = ::opendir(dir.c_str());
            ASSERT_NE(d, nullptr) << dir;
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::ifstream in(dir + e->d_name, std::ios::binary);
                std::stringstream bytes;
                bytes << in.rdbuf();
                CClient c(rig.port, 20000);
                ASSERT_TRUE(c.Connected());
                c.Send(bytes.str());
                c.ShutdownWrite();
                std::string answer;
                EXPECT_TRUE(c.ReadToEnd(answer)) << corpus << "/" << e->d_name << " was left hanging";
                ++replayed;
            }
            ::closedir(d);
        }
        EXPECT_GE(replayed, 10);
        EXPECT_GE(rig.Through(), 0) << strategy;
        ASSERT_TRUE(WaitUntil([&] { return rig.State().open == 0; }, std::chrono::seconds(20))) << strategy;
    }
}

}  // namespace
}  // namespace tarvel::enginetest
