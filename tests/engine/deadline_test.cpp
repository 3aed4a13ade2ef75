// Every relay session ends: clients that leave (with an end of stream or a reset) in the middle of
// each kind of session, request bodies that stall or trickle, and tunnels that fall silent, all
// against an upstream whose far side accepts and never answers nor closes. A tunnel that keeps
// moving bytes is never cut. Loopback only.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay_fixture.h"
#include "silent_upstream.h"
#include "support/wait_until.h"

namespace tarvel::enginetest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kHalfCloseMs = 500;
constexpr int kDeparted = 1000;

std::string Get(int target_port) {
    const std::string host = "127.0.0.1:" + std::to_string(target_port);
    return "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// Whether the relay has ended the connection (end of stream or reset), waiting up to ms.
bool EndedWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

// A client leaves: close() after an end of stream, or a reset.
void Depart(CClient& c, bool reset) {
    if (reset) {
        linger l{1, 0};
        ::setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
}

enum class Kind { Held, Single, Socks5, Connect };

struct DepartCase {
    const char* name;
    Kind kind;
    bool reset;
};

void PrintTo(const DepartCase& k, std::ostream* os) { *os << k.name; }

class DepartedClients : public ::testing::TestWithParam<DepartCase> {};

// kDeparted clients each open a session of one kind and leave without a word; the relay's sockets
// are all gone within the half-close limit plus a second. The limits are set so that only the
// half-close limit (or the reset) can end these sessions in time.
TEST_P(DepartedClients, LeaveNoSessionBehind) {
    const DepartCase& k = GetParam();
    CSilentUpstream far;
    CEngineLib engine("[Engine]\nhalfclose_timeout_ms=" + std::to_string(kHalfCloseMs) +
                      "\nidle_timeout_ms=600000\nmax_conns_per_peer=100000\n");
    const int relay = engine.Relay(far.Port(), "u", "p");
    ASSERT_NE(relay, 0);
    ASSERT_EQ(RelaySockets(relay, far.Port()), 0);

    std::vector<std::unique_ptr<CClient>> clients;
    for (int i = 0; i < kDeparted; ++i) {
        auto c = std::make_unique<CClient>(relay, 10000);
        ASSERT_TRUE(c->Connected()) << i;
        switch (k.kind) {
        // The second request is for another host: it waits behind the first one's answer.
        case Kind::Held: ASSERT_TRUE(c->Send(Get(7001) + Get(7002))); break;
        case Kind::Single: ASSERT_TRUE(c->Send(Get(7001))); break;
        case Kind::Socks5: ASSERT_TRUE(c->Send(std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x1b\x59", 13))); break;
        case Kind::Connect: ASSERT_TRUE(c->Send("CONNECT 127.0.0.1:7001 HTTP/1.1\r\nHost: 127.0.0.1:7001\r\n\r\n")); break;
        }
        clients.push_back(std::move(c));
    }
    // Every session stands before its client leaves: the request reached the far side, or the
    // tunnel was answered.
    if (k.kind == Kind::Held || k.kind == Kind::Single) {
        ASSERT_TRUE(testing::WaitUntil([&] { return far.TunnelsWithBytes() == kDeparted; }, std::chrono::seconds(60)))
            << far.TunnelsWithBytes();
    } else {
        for (auto& c : clients) {
            std::string got;
            if (k.kind == Kind::Socks5) ASSERT_TRUE(c->ReadExact(12, got));
            else ASSERT_TRUE(c->ReadHead(got));
        }
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return RelaySockets(relay, far.Port()) == 2 * kDeparted; }, std::chrono::seconds(10)))
        << RelaySockets(relay, far.Port());

    for (auto& c : clients) Depart(*c, k.reset);
    clients.clear();
    const auto left = Clock::now();
    // Two reads in a row, since one read may miss a socket.
    const bool gone = testing::WaitUntil(
        [&] { return RelaySockets(relay, far.Port()) == 0 && RelaySockets(relay, far.Port()) == 0; },
        milliseconds(kHalfCloseMs + 1000));
    EXPECT_TRUE(gone) << RelaySockets(relay, far.Port()) << " relay sockets still open "
                      << std::chrono::duration_cast<milliseconds>(Clock::now() - left).count() << " ms after the clients left";
}

INSTANTIATE_TEST_SUITE_P(Forms, DepartedClients,
                         ::testing::Values(DepartCase{"HeldFin", Kind::Held, false}, DepartCase{"HeldReset", Kind::Held, true},
                                           DepartCase{"SingleFin", Kind::Single, false},
                                           DepartCase{"SingleReset", Kind::Single, true},
                                           DepartCase{"Socks5Fin", Kind::Socks5, false},
                                           DepartCase{"Socks5Reset", Kind::Socks5, true},
                                           DepartCase{"ConnectFin", Kind::Connect, false},
                                           DepartCase{"ConnectReset", Kind::Connect, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sessions whose client keeps its socket but sends nothing more: each is closed once nothing has
// moved for its limit (a request body: the smaller of the head and idle limits, renewed only by
// real progress; a tunnel: the idle limit), not before.
TEST(RelayDeadlines, StalledBodiesAndIdleTunnelsAreClosedAtTheirLimit) {
    constexpr int kHeadMs = 1000, kIdleMs = 1500;
    CSilentUpstream far;
    CEngineLib engine("[Engine]\nhandshake_timeout_ms=" + std::to_string(kHeadMs) + "\nidle_timeout_ms=" +
                      std::to_string(kIdleMs) + "\n");
    const int relay = engine.Relay(far.Port(), "u", "p");
    ASSERT_NE(relay, 0);
    const std::string post = "POST http://127.0.0.1:7001/ HTTP/1.1\r\nHost: 127.0.0.1:7001\r\n";

    struct Case {
        const char* name;
        int limitMs;
        bool trickle = false;
        std::unique_ptr<CClient> c;
        Clock::time_point from{};
        int64_t endedMs = -1;
    };
    std::vector<Case> cases;
    cases.push_back({"declared body, silent", kHeadMs});
    cases.push_back({"body trickled a byte per 250 ms", kHeadMs, true});
    cases.push_back({"chunked body, silent after a chunk", kHeadMs});
    cases.push_back({"idle CONNECT tunnel", kIdleMs});
    cases.push_back({"idle SOCKS5 tunnel", kIdleMs});
    for (Case& k : cases) k.c = std::make_unique<CClient>(relay, 5000);
    ASSERT_TRUE(cases[0].c->Send(post + "Content-Length: 100\r\n\r\n0123456789"));
    ASSERT_TRUE(cases[1].c->Send(post + "Content-Length: 100\r\n\r\n"));
    ASSERT_TRUE(cases[2].c->Send(post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
    std::string got;
    ASSERT_TRUE(cases[3].c->Send("CONNECT 127.0.0.1:7001 HTTP/1.1\r\nHost: 127.0.0.1:7001\r\n\r\n"));
    ASSERT_TRUE(cases[3].c->ReadHead(got));
    ASSERT_NE(got.find(" 200 "), std::string::npos) << got;
    ASSERT_EQ(Socks5Connect(*cases[4].c, "127.0.0.1", 7001), 0);
    const auto start = Clock::now();
    for (Case& k : cases) k.from = start;

    // Wait for all to end, trickling meanwhile; at most the largest limit plus 3 s.
    auto ms_since = [](Clock::time_point t) { return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count(); };
    while (ms_since(start) < kIdleMs + 3000) {
        bool all = true;
        for (Case& k : cases) {
            if (k.endedMs >= 0) continue;
            if (EndedWithin(k.c->Fd(), 0)) k.endedMs = ms_since(k.from);
            else all = false;
            if (k.trickle && k.endedMs < 0) k.c->Send("x");
        }
        if (all) break;
        std::this_thread::sleep_for(milliseconds(250));
    }
    for (const Case& k : cases) {
        EXPECT_GE(k.endedMs, 0) << k.name << ": never closed";
        if (k.endedMs < 0) continue;
        EXPECT_GE(k.endedMs, k.limitMs - 100) << k.name << ": closed before its limit";
        EXPECT_LE(k.endedMs, k.limitMs + 2000) << k.name << ": closed long after its limit";
    }
}

// Sends a byte a second through the client's tunnel for run (the far side never answers: the
// bytes go one way only); fails when the relay cuts it meanwhile.
// lastSent: when the last byte left (the relay's idle limit runs from no earlier than that).
void KeepMovingBytes(CClient& c, milliseconds run, Clock::time_point* lastSent = nullptr) {
    const auto start = Clock::now();
    while (Clock::now() - start < run) {
        if (lastSent) *lastSent = Clock::now();
        ASSERT_TRUE(c.Send("x"));
        ASSERT_FALSE(EndedWithin(c.Fd(), 1000)) << "cut after "
                                                << std::chrono::duration_cast<milliseconds>(Clock::now() - start).count() << " ms";
    }
}

// A tunnel that moves a byte a second lives on for several times the idle limit, and is closed
// at the limit once the bytes stop.
TEST(RelayDeadlines, TunnelMovingBytesIsNeverCut) {
    constexpr int kIdleMs = 2000, kRunMs = 5 * kIdleMs;
    CSilentUpstream far;
    CEngineLib engine("[Engine]\nidle_timeout_ms=" + std::to_string(kIdleMs) + "\n");
    const int relay = engine.Relay(far.Port(), "u", "p");
    ASSERT_NE(relay, 0);
    CClient c(relay, 5000);
    ASSERT_EQ(Socks5Connect(c, "127.0.0.1", 7001), 0);
    Clock::time_point lastSent;
    ASSERT_NO_FATAL_FAILURE(KeepMovingBytes(c, milliseconds(kRunMs), &lastSent));
    // Measured from the last byte sent, not from the end of the last second's wait: on a busy
    // machine that wait may end late, and the limit would seem to come early.
    EXPECT_TRUE(EndedWithin(c.Fd(), kIdleMs + 2000)) << "a tunnel quiet for longer than its limit was left open";
    EXPECT_GE(Clock::now() - lastSent, milliseconds(kIdleMs - 100)) << "closed before its limit";
}

// The same with the limits a user has without a config.dat: three minutes of a byte a second,
// three times the default idle limit, and the tunnel is still open.
TEST(RelayDeadlines, TunnelMovingBytesForThreeMinutesUnderTheDefaultLimits) {
    CSilentUpstream far;
    CEngineLib engine("");
    const int relay = engine.Relay(far.Port(), "u", "p");
    ASSERT_NE(relay, 0);
    CClient c(relay, 5000);
    ASSERT_EQ(Socks5Connect(c, "127.0.0.1", 7001), 0);
    ASSERT_NO_FATAL_FAILURE(KeepMovingBytes(c, std::chrono::minutes(3)));
    EXPECT_FALSE(EndedWithin(c.Fd(), 0)) << "cut at the end";
}

}  // namespace
}  // namespace tarvel::enginetest
