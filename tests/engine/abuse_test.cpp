// The relay engine against clients that misbehave on purpose: connections that fall silent after a
// request or never finish a head, pipelines that change host, refused clients that keep sending,
// and a settings file that changes or grows under the running engine. Loopback only.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "relay_fixture.h"
#include "silent_upstream.h"

namespace tarvel::enginetest {
namespace {

const std::string kUser = "alice";
const std::string kPass = "s3cret-pass";

std::string Host(int port) { return "127.0.0.1:" + std::to_string(port); }
std::string Get(int port, const std::string& path = "/") {
    return "GET http://" + Host(port) + path + " HTTP/1.1\r\nHost: " + Host(port) + "\r\n\r\n";
}

// Reads one answer with a Content-Length body; "" when none arrives.
std::string ReadAnswer(CClient& c) {
    std::string head, body;
    if (!c.ReadHead(head)) return "";
    const size_t at = head.find("Content-Length: ");
    if (at == std::string::npos || !c.ReadExact(std::stoul(head.substr(at + 16)), body)) return "";
    return body;
}

// Whether the relay has ended the connection (end of stream or reset), waiting up to ms.
bool EndedWithin(CClient& c, int ms) {
    pollfd p{c.Fd(), POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char b;
    return ::recv(c.Fd(), &b, 1, MSG_DONTWAIT) <= 0;
}

// A connection that completed a request and then sends nothing is closed after the idle limit; one
// that starts the next head and never finishes it, or trickles it byte by byte, after the head
// deadline. 200 of them are all closed, so silent clients cannot pile up until descriptors run out.
TEST(RelayAbuse, SilentAndSlowKeepAliveConnectionsAreClosed) {
    COrigin origin("A");
    CSocksUpstream socks(kUser, kPass);
    CEngineLib engine("[Engine]\nidle_timeout_ms=400\nhandshake_timeout_ms=600\n");
    const int relay = engine.Relay(socks.Port(), kUser, kPass);
    ASSERT_NE(relay, 0);

    std::vector<std::unique_ptr<CClient>> clients;
    for (int i = 0; i < 200; ++i) {
        auto c = std::make_unique<CClient>(relay, 5000);
        ASSERT_TRUE(c->Send(Get(origin.Port())));
        ASSERT_EQ(ReadAnswer(*c), "origin A") << i;
        // Every other one begins a second head and stops in the middle of it.
        if (i % 2) {
            ASSERT_TRUE(c->Send("GET http://" + Host(origin.Port()) + "/ HTTP/1.1\r\nHo"));
        }
        clients.push_back(std::move(c));
    }
    CClient trickle(relay, 5000);
    ASSERT_TRUE(trickle.Send(Get(origin.Port())));
    ASSERT_EQ(ReadAnswer(trickle), "origin A");

    // All of them within 5 s together (the limits are 0.4 and 0.6 s).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int closed = 0;
    for (auto& c : clients) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        closed += EndedWithin(*c, std::max(0, int(left.count())));
    }
    EXPECT_EQ(closed, 200);

    // 50 bytes at 50 ms each would take 2.5 s; the head deadline (0.6 s) ends it long before.
    const std::string slow = "GET http://" + Host(origin.Port()) + "/ HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaa";
    size_t sent = 0;
    bool ended = false;
    for (; sent < slow.size() && !ended; ++sent) {
        if (!trickle.Send(slow.substr(sent, 1))) break;
        ended = EndedWithin(trickle, 50);
    }
    EXPECT_LT(sent, slow.size()) << "a head trickled byte by byte was never cut off";

    // The relay still serves.
    CClient fresh(relay);
    ASSERT_TRUE(fresh.Send(Get(origin.Port())));
    EXPECT_EQ(ReadAnswer(fresh), "origin A");
}

// Requests to two hosts sent at once on one connection: each answer arrives whole and in order,
// the large first one included, before the relay turns to the second host.
TEST(RelayAbuse, PipelinedRequestsToTwoHostsKeepTheirAnswers) {
    COrigin a("A"), b("B");
    CSocksUpstream socks(kUser, kPass);
    CEngineLib engine;
    const int relay = engine.Relay(socks.Port(), kUser, kPass);
    ASSERT_NE(relay, 0);

    constexpr size_t kBig = 1000000;
    CClient c(relay, 10000);
    ASSERT_TRUE(c.Send(Get(a.Port(), "/bytes?n=" + std::to_string(kBig)) + Get(b.Port()) + Get(b.Port()) +
                       Get(a.Port())));
    std::string head, body;
    ASSERT_TRUE(c.ReadHead(head));
    ASSERT_NE(head.find("Content-Length: " + std::to_string(kBig)), std::string::npos) << head;
    ASSERT_TRUE(c.ReadExact(kBig, body));
    CPattern pattern;
    EXPECT_TRUE(pattern.Check(body.data(), body.size())) << "the first answer is not the bytes asked for";
    EXPECT_EQ(ReadAnswer(c), "origin B");
    EXPECT_EQ(ReadAnswer(c), "origin B");
    EXPECT_EQ(ReadAnswer(c), "origin A");
    EXPECT_EQ(b.Connections(), 1);  // the two requests to B shared one tunnel
}

// A client refused for a malformed request that goes on sending is cut off after a small bound,
// instead of being read for as long as it sends.
TEST(RelayAbuse, RefusedClientThatKeepsSendingIsCutOff) {
    CMicrosocks socks(kUser, kPass);
    CEngineLib engine;
    const int relay = engine.Relay(socks.port, kUser, kPass);
    ASSERT_NE(relay, 0);

    CClient c(relay, 5000);
    ASSERT_TRUE(c.Send("HELLO THERE\r\n\r\n"));
    const std::string chunk(64 * 1024, 'x');
    constexpr size_t kTotal = 64u << 20;
    size_t sent = 0;
    while (sent < kTotal && c.Send(chunk)) sent += chunk.size();
    // What the kernels buffer on both sides is a few MiB at most.
    EXPECT_LT(sent, kTotal / 2) << "the relay read " << sent << " bytes after refusing the request";
}

// Requests malformed in ways an origin might read differently are answered 400 at once (the head
// limit is far longer than the client waits), then closed: a bare-LF head, control bytes, and a
// chunk size of more digits than any body needs.
TEST(RelayAbuse, MalformedRequestsAreAnsweredAtOnce) {
    CSilentUpstream far;
    CEngineLib engine("[Engine]\nhandshake_timeout_ms=30000\n");
    const int relay = engine.Relay(far.Port(), kUser, kPass);
    ASSERT_NE(relay, 0);
    const std::string host = "127.0.0.1:7001";  // the far side never answers: a 400 is the relay's own
    const std::string post = "POST http://" + host + "/echo HTTP/1.1\r\nHost: " + host + "\r\n";
    const std::string cases[] = {
        "GET http://" + host + "/ HTTP/1.1\nHost: " + host + "\n\n",
        "GET http://" + host + "/\x01 HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
        "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\nX: \x7f\r\n\r\n",
        post + "Transfer-Encoding: chunked\r\n\r\n1000000000000000\r\n",
        // The same after a body that was fine so far.
        post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        CClient c(relay, 5000);
        ASSERT_TRUE(c.Send(cases[i])) << i;
        if (i == 4) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_TRUE(c.Send("10000000000000000\r\n")) << i;
        }
        std::string answer;
        EXPECT_TRUE(c.ReadToEnd(answer)) << i;
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << i << ": " << answer;
    }
}

// The engine reads its settings when its first relay starts: a later change of config.dat does not
// reach relays started afterwards, so a file that grows huge costs nothing per relay.
TEST(RelayAbuse, SettingsAreReadOnce) {
    COrigin origin("A");
    CTinyproxy tiny(kUser, kPass);
    CEngineLib engine("[Engine]\nupstream=http\n");
    const int first = engine.Relay(tiny.port, kUser, kPass);
    ASSERT_NE(first, 0);
    std::ofstream(engine.Folder() + "config.dat") << "[Engine]\nupstream=socks5\n";
    const int second = engine.Relay(tiny.port, kUser, kPass);
    ASSERT_NE(second, 0);
    for (int relay : {first, second}) {
        CClient c(relay);
        ASSERT_TRUE(c.Send(Get(origin.Port())));
        EXPECT_EQ(ReadAnswer(c), "origin A") << "relay on " << relay;
    }
}

}  // namespace
}  // namespace tarvel::enginetest
