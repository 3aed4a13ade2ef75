// The engine's wire formats, byte for byte.
#include <gtest/gtest.h>

#include "protocol.h"
#include "settings.h"

namespace tarvel::engine {
namespace {

std::string B(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += char(c);
    return s;
}

TEST(EngineProtocol, Socks5RequestTargets) {
    struct Case {
        std::string in;
        Parse result;
        Target::Kind kind;
        std::string host;
        uint16_t port;
        uint8_t code;
    };
    const Case cases[] = {
        {B({5, 1, 0, 1, 10, 0, 0, 7, 0x1f, 0x90}), Parse::Ok, Target::Kind::IPv4, "10.0.0.7", 8080, 0},
        {B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), Parse::Ok, Target::Kind::IPv6, "::1", 80, 0},
        {B({5, 1, 0, 3, 7}) + "a.b.com" + B({1, 187}), Parse::Ok, Target::Kind::Domain, "a.b.com", 443, 0},
        {B({5, 1, 0, 3, 7}) + "a.b", Parse::NeedMore, {}, "", 0, 0},
        {B({5, 3, 0, 1, 1, 2, 3, 4, 0, 53}), Parse::Bad, {}, "", 0, 7},
        {B({5, 1, 0, 2, 1, 2, 3, 4, 0, 53}), Parse::Bad, {}, "", 0, 8},
        {B({5, 1, 0, 3, 3}) + "a/b" + B({0, 80}), Parse::Bad, {}, "", 0, 1},
    };
    for (const Case& k : cases) {
        size_t used = 0;
        Target t;
        uint8_t code = 0;
        ASSERT_EQ(ParseSocks5Request(k.in, used, t, code), k.result) << k.host;
        EXPECT_EQ(code, k.code);
        if (k.result != Parse::Ok) continue;
        EXPECT_EQ(used, k.in.size());
        EXPECT_EQ(t.kind, k.kind);
        EXPECT_EQ(t.host, k.host);
        EXPECT_EQ(t.port, k.port);
        // What goes upstream names the same target in the same form.
        std::string again = Socks5Connect(t);
        Target back;
        ASSERT_EQ(ParseSocks5Request(again, used, back, code), Parse::Ok);
        EXPECT_TRUE(back == t);
    }
}

TEST(EngineProtocol, Socks4And4a) {
    size_t used = 0;
    Target t;
    bool reject = false;
    std::string v4 = B({4, 1, 0, 80, 192, 168, 1, 2}) + "user" + B({0});
    ASSERT_EQ(ParseSocks4Request(v4, used, t, reject), Parse::Ok);
    EXPECT_EQ(t.host, "192.168.1.2");
    EXPECT_EQ(t.kind, Target::Kind::IPv4);
    std::string v4a = B({4, 1, 1, 187, 0, 0, 0, 9, 0}) + "example.org" + B({0});
    ASSERT_EQ(ParseSocks4Request(v4a, used, t, reject), Parse::Ok);
    EXPECT_EQ(used, v4a.size());
    EXPECT_EQ(t.host, "example.org");
    EXPECT_EQ(t.port, 443);
    EXPECT_EQ(ParseSocks4Request(v4a.substr(0, v4a.size() - 1), used, t, reject), Parse::NeedMore);
    EXPECT_EQ(ParseSocks4Request(B({4, 2, 0, 80, 1, 2, 3, 4, 0}), used, t, reject), Parse::Bad);
    EXPECT_TRUE(reject);
}

TEST(EngineProtocol, HttpAbsoluteRequestIsRewrittenForTheOrigin) {
    std::string in =
        "POST http://user@Example.com:8080/a/b?q=1 HTTP/1.1\r\nHost: other\r\nProxy-Connection: keep-alive\r\n"
        "Proxy-Authorization: Basic eA==\r\nContent-Length: 4\r\nX-A: 1\r\n\r\nbodyGET";
    HttpRequestHead h;
    size_t used = 0;
    int status = 0;
    ASSERT_EQ(ParseHttpRequestHead(in, used, h, status), Parse::Ok);
    EXPECT_FALSE(h.connect);
    EXPECT_EQ(h.target.host, "Example.com");
    EXPECT_EQ(h.target.port, 8080);
    EXPECT_EQ(h.forward_head, "POST /a/b?q=1 HTTP/1.1\r\nHost: Example.com:8080\r\nContent-Length: 4\r\nX-A: 1\r\n\r\n");
    EXPECT_EQ(h.body.kind, BodyFraming::Kind::Length);
    EXPECT_EQ(h.body.length, 4u);
    EXPECT_EQ(in.substr(used), "bodyGET");

    ASSERT_EQ(ParseHttpRequestHead("CONNECT [::1]:8443 HTTP/1.1\r\nHost: x\r\n\r\n", used, h, status), Parse::Ok);
    EXPECT_TRUE(h.connect);
    EXPECT_EQ(h.target.kind, Target::Kind::IPv6);
    EXPECT_EQ(h.target.Authority(), "[::1]:8443");
    ASSERT_EQ(ParseHttpRequestHead("GET http://h?x HTTP/1.0\r\n\r\n", used, h, status), Parse::Ok);
    EXPECT_EQ(h.forward_head, "GET / HTTP/1.0\r\nHost: h\r\n\r\n");
    EXPECT_EQ(h.target.port, 80);
}

TEST(EngineProtocol, HttpRequestHeadRejects) {
    struct Case {
        std::string in;
        int status;
    };
    const Case cases[] = {
        {"GET /index.html HTTP/1.1\r\n\r\n", 400},
        {"GET https://h/ HTTP/1.1\r\n\r\n", 501},
        {"GET http://h/ HTTP/2\r\n\r\n", 505},
        {"CONNECT h:0 HTTP/1.1\r\n\r\n", 400},
        {"CONNECT [::1 HTTP/1.1\r\n\r\n", 400},
        {"GET http://h/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"GET http://h/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"GET http://h/ HTTP/1.1\r\n folded\r\n\r\n", 400},
        {"get http://h/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://h/ HTTP/1.1\r\nX: " + std::string(17000, 'a'), 431},
    };
    for (const Case& k : cases) {
        HttpRequestHead h;
        size_t used = 0;
        int status = 0;
        EXPECT_EQ(ParseHttpRequestHead(k.in, used, h, status), Parse::Bad) << k.in.substr(0, 40);
        EXPECT_EQ(status, k.status) << k.in.substr(0, 40);
    }
    HttpRequestHead h;
    size_t used = 0;
    int status = 0;
    EXPECT_EQ(ParseHttpRequestHead("GET http://h/ HTTP/1.1\r\nHost: h\r\n", used, h, status), Parse::NeedMore);
}

TEST(EngineProtocol, ChunkedTrackerFindsTheEndInPieces) {
    const std::string body = "4\r\nwiki\r\n5;ext=1\r\npedia\r\n0\r\nTrailer: x\r\n\r\n";
    for (size_t step : {size_t(1), size_t(3), body.size()}) {
        CChunkedTracker t;
        size_t taken = 0;
        for (size_t i = 0; i < body.size(); i += step) taken += t.Feed(std::string_view(body).substr(i, step));
        EXPECT_TRUE(t.Done()) << step;
        EXPECT_EQ(taken, body.size());
    }
    CChunkedTracker t;
    EXPECT_EQ(t.Feed("0\r\n\r\nGET next"), 5u);
    EXPECT_TRUE(t.Done());
    for (std::string bad : {"x\r\n", "4\r\nwikiXX", "\r\n", "fffffffffffffffff\r\n"}) {
        CChunkedTracker f;
        f.Feed(bad);
        EXPECT_TRUE(f.Failed()) << bad;
    }
}

TEST(EngineProtocol, UpstreamMessages) {
    EXPECT_EQ(Socks5Auth("alice", "pw"), B({1, 5}) + "alice" + B({2}) + "pw");
    Target t{Target::Kind::Domain, "example.org", 443};
    EXPECT_EQ(HttpConnectRequest(t, "bob", "hunter2"),
              "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\nProxy-Authorization: Basic Ym9iOmh1bnRlcjI=\r\n\r\n");
    size_t used = 0;
    uint8_t rep = 0;
    EXPECT_EQ(ParseSocks5Reply(B({5, 0, 0, 1, 1, 2, 3, 4, 0, 80}) + "data", used, rep), Parse::Ok);
    EXPECT_EQ(used, 10u);
    EXPECT_EQ(ParseSocks5Reply(B({5, 0, 0, 3, 4, 'a', 'b'}), used, rep), Parse::NeedMore);
    EXPECT_EQ(ParseSocks5Reply(B({5, 5}), used, rep), Parse::Ok);
    EXPECT_EQ(rep, 5);
    int status = 0;
    EXPECT_EQ(ParseHttpResponseHead("HTTP/1.1 407 Proxy Authentication Required\r\nX: y\r\n\r\n", used, status), Parse::Ok);
    EXPECT_EQ(status, 407);
    EXPECT_EQ(ParseHttpResponseHead("SSH-2.0-x\r\n\r\n", used, status), Parse::Bad);
    EXPECT_EQ(Base64(""), "");
    EXPECT_EQ(Base64("a"), "YQ==");
    EXPECT_EQ(Base64("ab"), "YWI=");
}

TEST(EngineProtocol, FailureAnswers) {
    EXPECT_EQ(Socks5Code(Failure::UpstreamAuth), 2);
    EXPECT_EQ(Socks5Code(FailureFromSocks5(5)), 5);
    EXPECT_EQ(HttpFailureResponse(Failure::TargetTimeout).substr(0, 12), "HTTP/1.1 504");
    std::string auth = HttpFailureResponse(Failure::UpstreamAuth);
    EXPECT_EQ(auth.substr(0, 12), "HTTP/1.1 502");  // never 407: the local client has nothing to answer it with
    EXPECT_NE(auth.find("credentials"), std::string::npos);
}

TEST(EngineSettings, ReadsTheEngineSection) {
    EngineSettings s = ParseEngineSettings("\xEF\xBB\xBF[Main]\nupstream=http\n[ engine ]\r\nUpstream = HTTP\r\n"
                                           "handshake_timeout_ms=250\n; comment\nconnect_timeout_ms=-5\n");
    EXPECT_TRUE(s.http_upstream);
    EXPECT_EQ(s.handshake_timeout_ms, 250);
    EXPECT_EQ(s.connect_timeout_ms, EngineSettings{}.connect_timeout_ms);
    EXPECT_FALSE(ParseEngineSettings("[Main]\nupstream=http\n").http_upstream);
    EXPECT_FALSE(ParseEngineSettings("[Engine]\nupstream=socks5\n").http_upstream);
}

}  // namespace
}  // namespace tarvel::engine
