// The engine's live state (GetIpState) against real traffic: curl through the relay to an origin,
// through real upstream proxies, one of them refusing our credentials and one that is not there.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "relay_fixture.h"

namespace tarvel::enginetest {
namespace {

const std::string kUser = "alice";
const std::string kPass = "s3cret-pass";

struct State {
    std::string addr;
    int port = 0;
    uint64_t open = 0, connections = 0, up = 0, down = 0;
    int64_t handshake_ms = -1, error_at = 0;
    uint64_t refused = 0;
    std::string error;
    uint64_t failures = 0;
    bool proxy_down = false;
};

// GetIpState of the engine library loaded by `engine` (the same file, so the same engine).
class CStateReader {
public:
    explicit CStateReader(const CEngineLib& engine) {
        handle_ = ::dlopen((engine.Folder() + "libtarvelProxy.so").c_str(), RTLD_NOW);
        if (handle_) fn_ = reinterpret_cast<Fn>(::dlsym(handle_, "GetIpState"));
    }
    ~CStateReader() {
        if (handle_) ::dlclose(handle_);
    }
    bool Loaded() const { return fn_ != nullptr; }
    // The raw text for one port ("" port = every listener), or "<bad>" for -1.
    std::string Text(const std::string& addr, const std::string& port, int out_size = 4096) {
        std::string out(size_t(out_size), '\0');
        int n = fn_(addr.data(), int(addr.size()), port.data(), int(port.size()), out_size ? out.data() : nullptr, out_size);
        if (n < 0) return "<bad>";
        if (n >= out_size) return Text(addr, port, n + 1);
        out.resize(size_t(n));
        return out;
    }
    std::vector<State> Read(const std::string& addr = "", const std::string& port = "") {
        std::vector<State> all;
        std::istringstream lines(Text(addr, port));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
            EXPECT_EQ(f.size(), 12u) << line;
            if (f.size() != 12) continue;
            all.push_back({f[0], std::stoi(f[1]), std::stoull(f[2]), std::stoull(f[3]), std::stoull(f[4]),
                           std::stoull(f[5]), std::stoll(f[6]), std::stoll(f[7]), std::stoull(f[8]), f[9],
                           std::stoull(f[10]), f[11] == "1"});
        }
        return all;
    }
    State One(int port) {
        auto s = Read("127.0.0.1", std::to_string(port));
        return s.size() == 1 ? s[0] : State{};
    }

private:
    using Fn = int (*)(const char*, int, const char*, int, char*, int);
    void* handle_ = nullptr;
    Fn fn_ = nullptr;
};

// Waits up to 2 s for the state of port to satisfy ok.
template <class Ok>
State WaitState(CStateReader& r, int port, Ok ok) {
    State s;
    for (int i = 0; i < 100; ++i) {
        s = r.One(port);
        if (ok(s)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return s;
}

// An origin, an upstream SOCKS5 proxy that wants kUser and kPass, and one relay to it with the
// engine's state reader.
struct COneRelay {
    COrigin origin{"A"};
    CSocksUpstream socks{kUser, kPass};
    CEngineLib engine;
    CStateReader state{engine};
    int relay = engine.Relay(socks.Port(), kUser, kPass);
};

TEST(RelayState, CountsTrafficConnectionsAndHandshake) {
    COneRelay one;
    ASSERT_TRUE(one.state.Loaded());
    auto& [origin, socks, engine, state, relay] = one;
    ASSERT_NE(relay, 0);

    State fresh = state.One(relay);
    EXPECT_EQ(fresh.port, relay);
    EXPECT_EQ(fresh.addr, "127.0.0.1");
    EXPECT_EQ(fresh.connections, 0u);
    EXPECT_EQ(fresh.handshake_ms, -1);
    EXPECT_FALSE(fresh.proxy_down);
    EXPECT_EQ(fresh.error, "");

    // An open tunnel counts as open until it ends.
    {
        CClient c(relay);
        ASSERT_EQ(Socks5Connect(c, "127.0.0.1", origin.Port()), 0);
        State during = WaitState(state, relay, [](const State& s) { return s.open == 1; });
        EXPECT_EQ(during.open, 1u);
        EXPECT_GE(during.handshake_ms, 0);
    }

    const uint64_t mib = 1 << 20;
    for (const char* mode : {"--socks5-hostname", "--proxy"}) {  // splice through a tunnel; an absolute-URI request
        std::string out;
        std::string proxy = std::string(mode) == "--proxy" ? "http://127.0.0.1:" + std::to_string(relay)
                                                            : "127.0.0.1:" + std::to_string(relay);
        ASSERT_EQ(RunCapture({Curl(), "-sS", "-m", "30", "-o", "/dev/null", mode, proxy,
                              "http://127.0.0.1:" + std::to_string(origin.Port()) + "/bytes?n=" + std::to_string(mib)},
                             out),
                  0)
            << mode;
    }
    State after = WaitState(state, relay, [](const State& s) { return s.open == 0; });
    EXPECT_EQ(after.open, 0u);
    EXPECT_EQ(after.connections, 3u);
    EXPECT_GE(after.down, 2 * mib);
    EXPECT_LT(after.down, 2 * mib + 4096);  // the bytes and their heads, nothing counted twice
    EXPECT_GT(after.up, 0u);
    EXPECT_LT(after.up, 4096u);
    EXPECT_EQ(after.error, "");
    EXPECT_EQ(after.failures, 0u);
    EXPECT_FALSE(after.proxy_down);
}

TEST(RelayState, RecordsTheLastUpstreamFailure) {
    COrigin origin("A");
    CMicrosocks socks(kUser, kPass);
    CEngineLib engine;
    CStateReader state(engine);
    ASSERT_TRUE(state.Loaded());
    const int dead_port = FreePort();
    struct Case {
        const char* name;
        int upstream;
        std::string pass;
        std::string error;
    };
    const Case cases[] = {
        {"wrong password", socks.port, "not-the-password", "upstream proxy refused the credentials"},
        {"nobody listens", dead_port, kPass, "upstream proxy unreachable"},
    };
    const auto before = std::chrono::system_clock::now();
    const int64_t beforeMs = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    for (const Case& k : cases) {
        int relay = engine.Relay(k.upstream, kUser, k.pass);
        ASSERT_NE(relay, 0) << k.name;
        std::string out;
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_NE(RunCapture({Curl(), "-sS", "-m", "10", "--socks5-hostname", "127.0.0.1:" + std::to_string(relay),
                                  "http://127.0.0.1:" + std::to_string(origin.Port()) + "/"},
                                 out),
                      0)
                << k.name;
        }
        State s = state.One(relay);
        EXPECT_EQ(s.error, k.error) << k.name;
        EXPECT_GE(s.error_at, beforeMs) << k.name;
        EXPECT_EQ(s.handshake_ms, -1) << k.name;
        EXPECT_TRUE(s.proxy_down) << k.name;
        EXPECT_EQ(s.connections, 2u) << k.name;
        EXPECT_EQ(s.failures, 2u) << k.name;  // every failure counts, not only the last
    }
}

TEST(RelayState, AnswersForOneAllOrNoneAndReportsItsLength) {
    CSocksUpstream socks(kUser, kPass);
    CEngineLib engine;
    CStateReader state(engine);
    ASSERT_TRUE(state.Loaded());
    int a = engine.Relay(socks.Port(), kUser, kPass);
    int b = engine.Relay(socks.Port(), kUser, kPass);
    ASSERT_TRUE(a && b);
    auto all = state.Read();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(std::min(all[0].port, all[1].port), std::min(a, b));
    EXPECT_EQ(std::max(all[0].port, all[1].port), std::max(a, b));
    EXPECT_TRUE(state.Read("127.0.0.1", std::to_string(FreePort())).empty());
    EXPECT_EQ(state.Text("127.0.0.1", "not-a-port"), "<bad>");
    EXPECT_EQ(state.Text("nowhere", std::to_string(a)), "<bad>");

    // A short buffer gets a terminated prefix and the whole length.
    const std::string whole = state.Text("", "");
    EXPECT_EQ(state.Text("", "", 0), whole);  // size query first, then the text
    EXPECT_EQ(state.Text("", "", 5), whole);

    EXPECT_EQ(engine.StopIp("127.0.0.1", std::to_string(a)), 0);
    auto left = state.Read();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].port, b);
}

// A relay pointed at another proxy reports that proxy's figures from zero; pointed at the same
// proxy again, it keeps counting.
TEST(RelayState, ARetargetedListenerCountsTheNewProxyFromZero) {
    COrigin origin("A");
    CSocksUpstream first(kUser, kPass);
    CMicrosocks second("second", "pw-two");
    CEngineLib engine;
    CStateReader state(engine);
    ASSERT_TRUE(state.Loaded());
    const int relay = engine.Relay(first.Port(), kUser, kPass);
    ASSERT_NE(relay, 0);
    const std::string port = std::to_string(relay);
    auto fetch = [&](uint64_t n) {
        std::string out;
        return RunCapture({Curl(), "-sS", "-m", "30", "-o", "/dev/null", "--socks5-hostname", "127.0.0.1:" + port,
                           "http://127.0.0.1:" + std::to_string(origin.Port()) + "/bytes?n=" + std::to_string(n)},
                          out);
    };
    const uint64_t kib = 1024;
    ASSERT_EQ(fetch(512 * kib), 0);
    // A tunnel to the first proxy stays open across the change.
    CClient open_tunnel(relay);
    ASSERT_EQ(Socks5Connect(open_tunnel, "127.0.0.1", origin.Port()), 0);
    const State before = WaitState(state, relay, [](const State& s) { return s.open == 1; });
    ASSERT_EQ(before.connections, 2u);
    ASSERT_GE(before.down, 512 * kib);

    // The same proxy again (a restore, a repeated start): the figures go on.
    ASSERT_EQ(engine.StartIp(kUser, kPass, "127.0.0.1", std::to_string(first.Port()), "127.0.0.1", port), 0);
    EXPECT_EQ(state.One(relay).connections, 2u);
    EXPECT_EQ(state.One(relay).down, before.down);

    ASSERT_EQ(engine.StartIp("second", "pw-two", "127.0.0.1", std::to_string(second.port), "127.0.0.1", port), 0);
    const State fresh = state.One(relay);
    EXPECT_EQ(fresh.connections, 0u);
    EXPECT_EQ(fresh.open, 0u);  // the tunnel to the first proxy is not the new proxy's
    EXPECT_EQ(fresh.down, 0u);
    EXPECT_EQ(fresh.up, 0u);
    EXPECT_EQ(fresh.handshake_ms, -1);

    // Bytes of the old proxy's tunnel do not reach the new figures.
    EXPECT_FALSE(HttpGet(open_tunnel, "/").empty());
    ASSERT_EQ(fetch(64 * kib), 0);
    const State after = WaitState(state, relay, [](const State& s) { return s.open == 0 && s.connections == 1; });
    EXPECT_EQ(after.connections, 1u);
    EXPECT_GE(after.down, 64 * kib);
    EXPECT_LT(after.down, 64 * kib + 4096);
    EXPECT_GE(after.handshake_ms, 0);
}

// A local program that stops reading: Down counts what reached its socket (what it read and what
// waits in its receive queue), never what the relay has read from the proxy and still holds.
TEST(RelayState, DownCountsWhatReachedTheLocalProgram) {
    COneRelay one;
    ASSERT_TRUE(one.state.Loaded());
    auto& [origin, socks, engine, state, relay] = one;
    ASSERT_NE(relay, 0);
    uint64_t read = 0;
    {
        CClient c(relay, 30000);
        ASSERT_EQ(Socks5Connect(c, "127.0.0.1", origin.Port()), 0);
        ASSERT_TRUE(c.Send("GET /bytes?n=" + std::to_string(64u << 20) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string head, some;
        ASSERT_TRUE(c.ReadHead(head));
        ASSERT_TRUE(c.ReadExact(1 << 20, some));
        read = head.size() + some.size();
        // Then the program reads nothing more. Once every queue on the way is full, nothing moves.
        State now = state.One(relay);
        int queued = -1;
        for (int same = 0, rounds = 0; same < 5 && rounds < 1500; ++rounds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            int q = -1;
            ASSERT_EQ(::ioctl(c.Fd(), FIONREAD, &q), 0);
            const State next = state.One(relay);
            same = next.down == now.down && q == queued ? same + 1 : 0;
            now = next;
            queued = q;
        }
        ASSERT_GT(queued, 0);
        const uint64_t reached = read + uint64_t(queued);
        EXPECT_GE(now.down, read);
        EXPECT_LE(now.down, reached) << "read " << read << ", waiting in the program's socket " << queued;
    }
    const State closed = WaitState(state, relay, [](const State& s) { return s.open == 0; });
    EXPECT_EQ(closed.open, 0u);
}

}  // namespace
}  // namespace tarvel::enginetest
