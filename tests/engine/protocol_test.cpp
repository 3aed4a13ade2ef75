// The engine's wire formats, byte for byte.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "common/module_folder.h"
#include "protocol.h"
#include "session.h"
#include "settings.h"

namespace tarvel::engine {
namespace {

// Builds raw bytes one char at a time, so zero bytes inside a message are kept; a plain string
// literal would be cut at the first one.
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
    // Ports are big-endian: 0x1f, 0x90 is 31 * 256 + 144 = 8080, and 1, 187 is 256 + 187 = 443.
    // The fourth row promises a 7-byte name but brings 3, so the parser waits. The last three rows
    // fail on the command, the address type and the host's characters, each with its own reply
    // code.
    const Case cases[] = {
        {B({5, 1, 0, 1, 10, 0, 0, 7, 0x1f, 0x90}), Parse::kOk, Target::Kind::kIPv4, "10.0.0.7", 8080, 0},
        {B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), Parse::kOk, Target::Kind::kIPv6, "::1", 80, 0},
        {B({5, 1, 0, 3, 7}) + "a.b.com" + B({1, 187}), Parse::kOk, Target::Kind::kDomain, "a.b.com", 443, 0},
        {B({5, 1, 0, 3, 7}) + "a.b", Parse::kNeedMore, {}, "", 0, 0},
        {B({5, 3, 0, 1, 1, 2, 3, 4, 0, 53}), Parse::kBad, {}, "", 0, 7},
        {B({5, 1, 0, 2, 1, 2, 3, 4, 0, 53}), Parse::kBad, {}, "", 0, 8},
        {B({5, 1, 0, 3, 3}) + "a/b" + B({0, 80}), Parse::kBad, {}, "", 0, 1},
    };
    for (const Case& k : cases) {
        size_t used = 0;
        Target t;
        uint8_t code = 0;
        ASSERT_EQ(ParseSocks5Request(k.in, used, t, code), k.result) << k.host;
        EXPECT_EQ(code, k.code);
        // The rows without a target stop here: their code has been checked, but used and t are not
        // compared.
        if (k.result != Parse::kOk) continue;
        EXPECT_EQ(used, k.in.size());
        EXPECT_EQ(t.kind, k.kind);
        EXPECT_EQ(t.host, k.host);
        EXPECT_EQ(t.port, k.port);
        // What goes upstream names the same target in the same form.
        std::string again = Socks5Connect(t);
        // Parsing our own output checks the encoder without a second table of expected bytes.
        // Kind, host and port must all survive, so a domain may not turn into an address on the
        // way.
        Target back;
        ASSERT_EQ(ParseSocks5Request(again, used, back, code), Parse::kOk);
        EXPECT_TRUE(back == t);
    }
}

TEST(EngineProtocol, Socks4And4a) {
    size_t used = 0;
    Target t;
    bool reject = false;
    // SOCKS4 puts the port before the address, then a user id that ends at a zero byte.
    std::string v4 = B({4, 1, 0, 80, 192, 168, 1, 2}) + "user" + B({0});
    ASSERT_EQ(ParseSocks4Request(v4, used, t, reject), Parse::kOk);
    EXPECT_EQ(t.host, "192.168.1.2");
    EXPECT_EQ(t.kind, Target::Kind::kIPv4);
    // An address of 0.0.0.x with x not zero marks SOCKS4a: the host name follows the user id, here
    // an empty one, and has its own closing zero.
    std::string v4a = B({4, 1, 1, 187, 0, 0, 0, 9, 0}) + "example.org" + B({0});
    ASSERT_EQ(ParseSocks4Request(v4a, used, t, reject), Parse::kOk);
    EXPECT_EQ(used, v4a.size());
    EXPECT_EQ(t.host, "example.org");
    EXPECT_EQ(t.port, 443);
    // Without the final zero the name might still go on, so the parser must ask for more rather
    // than accept "example.org" early.
    EXPECT_EQ(ParseSocks4Request(v4a.substr(0, v4a.size() - 1), used, t, reject), Parse::kNeedMore);
    EXPECT_EQ(ParseSocks4Request(B({4, 2, 0, 80, 1, 2, 3, 4, 0}), used, t, reject), Parse::kBad);
    EXPECT_TRUE(reject);
}

TEST(EngineProtocol, HttpAbsoluteRequestIsRewrittenForTheOrigin) {
    // The head is followed by a 4-byte body and the start of a next request. The parser must stop
    // right after the blank line, which leaves "bodyGET" for the caller.
    std::string in =
        "POST http://user@Example.com:8080/a/b?q=1 HTTP/1.1\r\nHost: other\r\nProxy-Connection: keep-alive\r\n"
        "Proxy-Authorization: Basic eA==\r\nContent-Length: 4\r\nX-A: 1\r\n\r\nbodyGET";
    HttpRequestHead h;
    size_t used = 0;
    int status = 0;
    ASSERT_EQ(ParseHttpRequestHead(in, used, h, status), Parse::kOk);
    EXPECT_FALSE(h.connect);
    EXPECT_EQ(h.target.host, "Example.com");
    EXPECT_EQ(h.target.port, 8080);
    // Host is rebuilt from the URL, so the client's "Host: other" is lost. The user part of the
    // URL and both Proxy- headers are dropped, and the other headers keep their order.
    EXPECT_EQ(h.forwardHead, "POST /a/b?q=1 HTTP/1.1\r\nHost: Example.com:8080\r\nContent-Length: 4\r\nX-A: 1\r\n\r\n");
    EXPECT_EQ(h.body.kind, BodyFraming::Kind::kLength);
    EXPECT_EQ(h.body.length, 4u);
    EXPECT_EQ(in.substr(used), "bodyGET");

    // The brackets mark the IPv6 literal and are needed again in Authority(), where the port's
    // colon would otherwise run into the address.
    ASSERT_EQ(ParseHttpRequestHead("CONNECT [::1]:8443 HTTP/1.1\r\nHost: x\r\n\r\n", used, h, status), Parse::kOk);
    EXPECT_TRUE(h.connect);
    EXPECT_EQ(h.target.kind, Target::Kind::kIPv6);
    EXPECT_EQ(h.target.Authority(), "[::1]:8443");
    ASSERT_EQ(ParseHttpRequestHead("GET http://h?x HTTP/1.0\r\n\r\n", used, h, status), Parse::kOk);
    EXPECT_EQ(h.forwardHead, "GET / HTTP/1.0\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(h.target.port, 80);
}

TEST(EngineProtocol, HttpRequestHeadRejects) {
    struct Case {
        std::string in;
        int status;
    };
    // The 17,000-byte header has no line end, yet it gets 431 instead of a wait for more, which
    // bounds what one client can make us buffer. The row with a NUL passes its length, 34, because
    // the string would otherwise end at that byte. The \x01 literal is split because the b after
    // it would be read as another hex digit.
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
        // A lone LF, a lone CR or a NUL where the origin might see a line end.
        {"GET http://h/ HTTP/1.1\r\nX: a\nContent-Length: 5\r\n\r\n", 400},
        {"GET http://h/ HTTP/1.1\r\nX: a\rContent-Length: 5\r\n\r\n", 400},
        {std::string("GET http://h/ HTTP/1.1\r\nX: a\0b\r\n\r\n", 34), 400},
        {"GET http://h/ HTTP/1.1\nX: 1\r\n\r\n", 400},
        // Bare-LF line ends are refused before the head could end (it never would).
        {"GET http://h/ HTTP/1.1\nHost: h\n\n", 400},
        {"GET http://h/ HTTP/1.1\n", 400},
        // Control bytes in a path or a header value; a tab only between a header value's words.
        {"GET http://h/a\x01" "b HTTP/1.1\r\n\r\n", 400},
        {"GET http://h/a\tb HTTP/1.1\r\n\r\n", 400},
        {"GET http://h/ HTTP/1.1\r\nX: a\x1f\r\n\r\n", 400},
        {"GET http://h/ HTTP/1.1\r\nX: a\x7f b\r\n\r\n", 400},
        {"GET http://h/ HTTP/1.1\r\nX: \x1b[2J\r\n\r\n", 400},
    };
    for (const Case& k : cases) {
        HttpRequestHead h;
        size_t used = 0;
        int status = 0;
        // The input is cut to 40 characters in the message so that the 17,000-byte row does not
        // flood the log.
        EXPECT_EQ(ParseHttpRequestHead(k.in, used, h, status), Parse::kBad) << k.in.substr(0, 40);
        EXPECT_EQ(status, k.status) << k.in.substr(0, 40);
    }
    HttpRequestHead h;
    size_t used = 0;
    int status = 0;
    // One line end closes the Host line, but the empty line that ends the head has not come yet,
    // so this is unfinished and not bad.
    EXPECT_EQ(ParseHttpRequestHead("GET http://h/ HTTP/1.1\r\nHost: h\r\n", used, h, status), Parse::kNeedMore);
    EXPECT_EQ(ParseHttpRequestHead("GET http://h/ HTTP/1.1\r\nX: a\tb\r\n\r\n", used, h, status), Parse::kOk);
}

// Headers for this hop only never reach the origin; the names Connection lists go too, except the
// ones that frame the body, which is forwarded as it came.
TEST(EngineProtocol, HopByHopHeadersAreDropped) {
    // Names are matched without regard to case or the spaces around commas: "X-Secret " takes out
    // x-secret. The second Connection header counts as well and takes out X-Other.
    const std::string in =
        "POST http://h/p HTTP/1.1\r\nConnection: keep-alive, X-Secret ,Content-Length, Upgrade\r\n"
        "Keep-Alive: timeout=5\r\nTE: trailers\r\nUpgrade: websocket\r\nx-secret: 1\r\nX-Kept: 2\r\n"
        "Connection: x-other\r\nX-Other: 3\r\nContent-Length: 2\r\n\r\nhi";
    HttpRequestHead h;
    size_t used = 0;
    int status = 0;
    ASSERT_EQ(ParseHttpRequestHead(in, used, h, status), Parse::kOk);
    // Content-Length stays although Connection lists it; without it the origin could not tell
    // where the two body bytes end.
    EXPECT_EQ(h.forwardHead, "POST /p HTTP/1.1\r\nHost: h\r\nX-Kept: 2\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(h.body.length, 2u);
    EXPECT_FALSE(h.headRequest);
    // HEAD has to be remembered because its answer has no body, whatever length that answer
    // states.
    ASSERT_EQ(ParseHttpRequestHead("HEAD http://h/ HTTP/1.1\r\n\r\n", used, h, status), Parse::kOk);
    EXPECT_TRUE(h.headRequest);
}

// The client's Connection header stays on its hop, but a client that ends its connection after the
// answer has the relay end the upstream connection too, in the relay's own Connection header.
TEST(EngineProtocol, ClientsCloseBecomesTheRelaysOwn) {
    struct Case {
        std::string version, headers;
        bool close;
    };
    // "close" counts as a whole word in any case, in any of several Connection headers, and wins
    // over keep-alive. "closed", X-Close and Proxy-Connection do not count. HTTP/1.0 closes by
    // default unless keep-alive is given.
    const Case cases[] = {
        {"HTTP/1.1", "", false},
        {"HTTP/1.1", "Connection: close\r\n", true},
        {"HTTP/1.1", "Connection: Keep-Alive, CLOSE\r\n", true},
        {"HTTP/1.1", "Connection: x-a\r\nConnection: close\r\n", true},
        {"HTTP/1.1", "Connection: keep-alive\r\n", false},
        {"HTTP/1.1", "Connection: closed\r\nX-Close: close\r\n", false},
        {"HTTP/1.1", "Proxy-Connection: close\r\n", false},
        {"HTTP/1.0", "", true},
        {"HTTP/1.0", "Connection: keep-alive\r\n", false},
        {"HTTP/1.0", "Connection: keep-alive, close\r\n", true},
    };
    for (const Case& k : cases) {
        const std::string in = "GET http://h/p " + k.version + "\r\n" + k.headers + "Accept: */*\r\n\r\n";
        HttpRequestHead h;
        size_t used = 0;
        int status = 0;
        ASSERT_EQ(ParseHttpRequestHead(in, used, h, status), Parse::kOk) << in;
        EXPECT_EQ(h.close, k.close) << in;
        // X-Close is an ordinary end-to-end header despite its name, so the row that has it must
        // find it in the forwarded head.
        const std::string kept = k.headers.find("X-Close") != std::string::npos ? "X-Close: close\r\n" : "";
        EXPECT_EQ(h.forwardHead, "GET /p " + k.version + "\r\nHost: h\r\n" + kept + "Accept: */*\r\n" +
                                     (k.close ? "Connection: close\r\n" : "") + "\r\n")
            << in;
    }
    // A tunnel has no head of its own to forward.
    HttpRequestHead h;
    size_t used = 0;
    int status = 0;
    ASSERT_EQ(ParseHttpRequestHead("CONNECT h:443 HTTP/1.0\r\nConnection: close\r\n\r\n", used, h, status), Parse::kOk);
    EXPECT_TRUE(h.forwardHead.empty());
}

// The answers to pipelined requests, fed in pieces of every size: the framer knows when each one
// ends, whatever frames its body, and refuses bytes that cannot be an answer.
TEST(EngineProtocol, AnswerFramerFindsEveryAnswersEnd) {
    struct Case {
        const char* name;
        // One entry for each request sent, in order; true stands for HEAD.
        std::vector<bool> head_requests;
        std::string stream;
        bool ok;
        size_t outstanding;  // after the whole stream
        bool until_close;
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n0\r\nT: x\r\n\r\n";
    const std::string len5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // Interim 1xx answers use up no request, so one request covers 100, 103 and the final 200. A
    // body that runs until the close never completes its answer, which is why two requests still
    // leave 2 outstanding there.
    const Case cases[] = {
        {"length then chunked", {false, false}, len5 + chunked, true, 0, false},
        {"HEAD answer has no body", {true, false}, "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n" + len5, true, 0, false},
        {"interim answers come first", {false}, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Hints\r\nL: x\r\n\r\n" + len5,
         true, 0, false},
        {"204 and 304 have no body", {false, false, false}, "HTTP/1.1 204 No\r\n\r\nHTTP/1.1 304 Same\r\n\r\n" + len5,
         true, 0, false},
        {"a body of unknown length ends with the connection", {false, false}, "HTTP/1.0 200 OK\r\n\r\nabc", true, 2, true},
        {"an unknown coding ends with the connection", {false}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nab", true,
         1, true},
        {"a partial answer waits", {false}, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, 1, false},
        {"bytes nobody asked for", {false}, len5 + "X", false, 0, false},
        {"an answer before any request", {}, len5, false, 0, false},
        {"not an answer", {false}, "HTTP/2 200\r\n\r\n", false, 1, false},
        {"two lengths disagree", {false}, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false, 1,
         false},
        {"a broken chunk", {false}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 1, false},
        {"an endless head", {false}, "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a'), false, 1, false},
    };
    for (const Case& k : cases) {
        // Steps of 1 split every line end and number, steps of 7 cut at uneven places, and the
        // full size puts several answers into one piece.
        for (size_t step : {size_t(1), size_t(7), k.stream.size()}) {
            CAnswerFramer f;
            for (bool h : k.head_requests) f.Expect(h);
            bool ok = true;
            for (size_t i = 0; i < k.stream.size() && ok; i += step) {
                std::string_view piece = std::string_view(k.stream).substr(i, step);
                // Body bytes the framer may let pass unseen are skipped, as the relay splices them.
                while (!piece.empty() && f.Opaque() && f.Opaque() != UINT64_MAX) {
                    // The skip is capped at the piece: with 5 bytes to pass and a piece of 1, one
                    // is skipped and the loop ends. Feed then gets an empty view and must still
                    // succeed.
                    size_t n = size_t(std::min<uint64_t>(f.Opaque(), piece.size()));
                    f.Skip(n);
                    piece.remove_prefix(n);
                }
                ok = f.Feed(piece);
            }
            EXPECT_EQ(ok, k.ok) << k.name << " in steps of " << step;
            // After a refusal the framer's state is not compared, so the last two columns of the
            // failing rows have no effect.
            if (!k.ok) continue;
            EXPECT_EQ(f.Outstanding(), k.outstanding) << k.name << " in steps of " << step;
            // UINT64_MAX marks a body that ends with the connection. A partial answer with a known
            // length also has one request outstanding but must not report this value.
            EXPECT_EQ(f.Opaque() == UINT64_MAX, k.until_close) << k.name;
        }
    }
}

TEST(EngineProtocol, ChunkedTrackerFindsTheEndInPieces) {
    const std::string body = "4\r\nwiki\r\n5;ext=1\r\npedia\r\n0\r\nTrailer: x\r\n\r\n";
    for (size_t step : {size_t(1), size_t(3), body.size()}) {
        CChunkedTracker t;
        size_t taken = 0;
        // Feed returns how many bytes it took; over all pieces this must add up to the whole body,
        // trailer included.
        for (size_t i = 0; i < body.size(); i += step) taken += t.Feed(std::string_view(body).substr(i, step));
        EXPECT_TRUE(t.Done()) << step;
        EXPECT_EQ(taken, body.size());
    }
    CChunkedTracker t;
    // The last chunk and the empty line are 5 bytes. What follows belongs to the next message and
    // must be left alone.
    EXPECT_EQ(t.Feed("0\r\n\r\nGET next"), 5u);
    EXPECT_TRUE(t.Done());
    // In turn: no hex digit, data not followed by a line end, an empty size, a size too long, and
    // a long size worth just 1. The last shows that the number of digits is limited, not only the
    // value.
    for (std::string bad : {"x\r\n", "4\r\nwikiXX", "\r\n", "fffffffffffffffff\r\n", "0000000000000001\r\n"}) {
        CChunkedTracker f;
        f.Feed(bad);
        EXPECT_TRUE(f.Failed()) << bad;
    }
}

TEST(EngineProtocol, UpstreamMessages) {
    // Each field follows its length: 5 for "alice", 2 for "pw".
    EXPECT_EQ(Socks5Auth("alice", "pw"), B({1, 5}) + "alice" + B({2}) + "pw");
    Target t{Target::Kind::kDomain, "example.org", 443};
    EXPECT_EQ(HttpConnectRequest(t, "bob", "hunter2"),
              "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\nProxy-Authorization: Basic Ym9iOmh1bnRlcjI=\r\n\r\n");
    size_t used = 0;
    uint8_t rep = 0;
    // Four bytes of header, four of address and two of port make 10; "data" is already tunnel
    // traffic and must stay unread.
    EXPECT_EQ(ParseSocks5Reply(B({5, 0, 0, 1, 1, 2, 3, 4, 0, 80}) + "data", used, rep), Parse::kOk);
    EXPECT_EQ(used, 10u);
    EXPECT_EQ(ParseSocks5Reply(B({5, 0, 0, 3, 4, 'a', 'b'}), used, rep), Parse::kNeedMore);
    // A failure code is reported after two bytes without waiting for an address. kOk means the
    // reply was understood, not that the connection was made, so callers must look at rep.
    EXPECT_EQ(ParseSocks5Reply(B({5, 5}), used, rep), Parse::kOk);
    EXPECT_EQ(rep, 5);
    int status = 0;
    // Here too a refusal parses as kOk, and the status carries the outcome.
    EXPECT_EQ(ParseHttpResponseHead("HTTP/1.1 407 Proxy Authentication Required\r\nX: y\r\n\r\n", used, status), Parse::kOk);
    EXPECT_EQ(status, 407);
    EXPECT_EQ(ParseHttpResponseHead("SSH-2.0-x\r\n\r\n", used, status), Parse::kBad);
    EXPECT_EQ(Base64(""), "");
    EXPECT_EQ(Base64("a"), "YQ==");
    EXPECT_EQ(Base64("ab"), "YWI=");
}

TEST(EngineProtocol, FailureAnswers) {
    EXPECT_EQ(Socks5Code(Failure::kUpstreamAuth), 2);
    // A code from the upstream proxy goes through Failure and comes back unchanged, so the client
    // sees the same reason.
    EXPECT_EQ(Socks5Code(FailureFromSocks5(5)), 5);
    EXPECT_EQ(HttpFailureResponse(Failure::kTargetTimeout).substr(0, 12), "HTTP/1.1 504");
    std::string auth = HttpFailureResponse(Failure::kUpstreamAuth);
    EXPECT_EQ(auth.substr(0, 12), "HTTP/1.1 502");  // never 407: the local client has nothing to answer it with
    EXPECT_NE(auth.find("credentials"), std::string::npos);
}

TEST(EngineSettings, ReadsTheEngineSection) {
    // The section name may have spaces and any case, the value any case, and lines may end in LF
    // or CRLF. The byte order mark must not spoil the first line.
    EngineSettings s = ParseEngineSettings("\xEF\xBB\xBF[Main]\nupstream=http\n[ engine ]\r\nUpstream = HTTP\r\n"
                                           "handshake_timeout_ms=250\n; comment\nconnect_timeout_ms=-5\n");
    EXPECT_TRUE(s.httpUpstream);
    EXPECT_EQ(s.handshakeTimeoutMs, 250);
    // Comparing with a default-built object shows that the negative value was ignored, and stays
    // right if the default changes.
    EXPECT_EQ(s.connectTimeoutMs, EngineSettings{}.connectTimeoutMs);
    EXPECT_FALSE(ParseEngineSettings("[Main]\nupstream=http\n").httpUpstream);
    EXPECT_FALSE(ParseEngineSettings("[Engine]\nupstream=socks5\n").httpUpstream);
    EXPECT_EQ(ParseEngineSettings("[Engine]\nidle_timeout_ms=1500\n").idleTimeoutMs, 1500);
    const EngineSettings limits = ParseEngineSettings("[Engine]\nhalfclose_timeout_ms=700\nmax_conns_per_peer=64\n");
    EXPECT_EQ(limits.halfcloseTimeoutMs, 700);
    EXPECT_EQ(limits.maxConnsPerPeer, 64);
    EXPECT_EQ(EngineSettings{}.halfcloseTimeoutMs, 30000);
    EXPECT_EQ(EngineSettings{}.maxConnsPerPeer, 512);
    // Zero falls back to the default; it does not mean "no limit".
    EXPECT_EQ(ParseEngineSettings("[Engine]\nmax_conns_per_peer=0\n").maxConnsPerPeer, 512);
    const EngineSettings pools =
        ParseEngineSettings("[Engine]\npool_max_fails=5\npool_fail_timeout_ms=1200\npool_threads=1\n");
    EXPECT_EQ(pools.poolMaxFails, 5);
    EXPECT_EQ(pools.poolFailTimeoutMs, 1200);
    EXPECT_EQ(pools.poolThreads, 1);
    EXPECT_EQ(EngineSettings{}.poolMaxFails, 2);
    EXPECT_EQ(EngineSettings{}.poolFailTimeoutMs, 30000);
    EXPECT_EQ(EngineSettings{}.poolThreads, 0);  // every thread
}

// The per-peer limit counts every loopback address, in either family, as one peer.
TEST(EngineSettings, LoopbackIsOnePeer) {
    const std::string loopback = PeerKey("127.0.0.1");
    for (const char* a : {"127.0.0.2", "127.255.0.1", "::1", "::ffff:127.0.0.1"}) EXPECT_EQ(PeerKey(a), loopback) << a;
    EXPECT_NE(PeerKey("10.0.0.1"), loopback);
    EXPECT_NE(PeerKey("10.0.0.1"), PeerKey("10.0.0.2"));
    // An IPv4 address in its IPv6-mapped form is the same peer, so a client cannot double its
    // share by using both families.
    EXPECT_EQ(PeerKey("::ffff:10.0.0.1"), PeerKey("10.0.0.1"));
}

// Only the head of a huge config.dat is read: a key far beyond it has no effect.
TEST(EngineSettings, ReadsOnlyTheStartOfAHugeFile) {
    // mkstemp writes the real name over the X's, so this must be a writable array.
    char path[] = "/tmp/tarvel-engine-settings-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        out << "[Engine]\nupstream=http\n";
        // 1,023 semicolons and a newline make 1 KiB a line, 4,096 times. Wherever the read is cut,
        // the last partial line is still a comment.
        const std::string filler(1023, ';');
        for (int i = 0; i < 4096; ++i) out << filler << '\n';  // 4 MiB of comments
        out << "idle_timeout_ms=5\n";
    }
    const std::string text = common::ReadFileHead(path);
    EXPECT_EQ(text.size(), common::kMaxSettingsRead);
    const EngineSettings s = ParseEngineSettings(text);
    EXPECT_TRUE(s.httpUpstream);
    EXPECT_EQ(s.idleTimeoutMs, EngineSettings{}.idleTimeoutMs);
    ::unlink(path);
    // A file that does not exist reads as empty text.
    EXPECT_EQ(common::ReadFileHead(path), "");
}

// A refused client's bytes are read only up to the bound, however many are waiting.
TEST(EngineSession, DrainStopsAtItsBound) {
    int fds[2];
    // Non-blocking mode lets the send loop end when the buffer is full, and lets the last drain
    // return when the socket is empty.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    const std::string chunk(4096, 'x');
    size_t queued = 0;
    while (::send(fds[0], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) queued += chunk.size();
    // Makes sure that far more than the 10,000-byte bound is waiting, or the next check would
    // prove nothing.
    ASSERT_GT(queued, 40u * 1024);
    EXPECT_EQ(DrainUpTo(fds[1], 10000), 10000u);
    char b;
    EXPECT_EQ(::recv(fds[1], &b, 1, 0), 1) << "everything was drained";
    // The first drain took 10,000 bytes and recv took one. With 49 chunks queued, 200,704 bytes,
    // this call returns 190,703.
    EXPECT_EQ(DrainUpTo(fds[1], queued), queued - 10001);  // and all of it when the bound allows
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace tarvel::engine
