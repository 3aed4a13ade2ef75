// The relay engine against real clients (curl, raw sockets) and real upstream proxies (microsocks
// with username/password, tinyproxy with BasicAuth), all on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "relay_fixture.h"
#include "support/wait_until.h"

extern char** environ;

namespace tarvel::enginetest {
namespace {

const std::string kUser = "alice";
const std::string kPass = "s3cret-pass";
const std::string kHttpUpstream = "[Engine]\nupstream=http\n";

std::string Url(int port, const std::string& path = "/") { return "http://127.0.0.1:" + std::to_string(port) + path; }
std::string ProxyUrl(const std::string& scheme, int port) { return scheme + "://127.0.0.1:" + std::to_string(port); }

// One upstream proxy of either kind and an engine library set up to speak to it.
struct CUpstream {
    explicit CUpstream(bool http, const std::string& extra_config = "")
        : http(http), engine((http ? kHttpUpstream : std::string("[Engine]\n")) + extra_config) {
        if (http) tiny = std::make_unique<CTinyproxy>(kUser, kPass);
        else socks = std::make_unique<CMicrosocks>(kUser, kPass);
    }
    int Port() const { return http ? tiny->port : socks->port; }
    bool http;
    CEngineLib engine;
    std::unique_ptr<CTinyproxy> tiny;
    std::unique_ptr<CMicrosocks> socks;
};

std::string UpstreamName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "HttpUpstream" : "Socks5Upstream"; }

class RelayTest : public ::testing::TestWithParam<bool> {};

// Every local protocol a client may speak reaches the origin through either upstream.
TEST_P(RelayTest, CurlReachesOriginInEveryLocalMode) {
    COrigin origin("A");
    CUpstream up(GetParam());
    ASSERT_TRUE(up.engine.Loaded());
    int relay = up.engine.Relay(up.Port(), kUser, kPass);
    ASSERT_NE(relay, 0);
    struct Mode {
        const char* name;
        std::vector<std::string> args;
    };
    const Mode modes[] = {
        {"socks5h", {"-x", ProxyUrl("socks5h", relay)}},
        {"socks5", {"-x", ProxyUrl("socks5", relay)}},
        {"socks4a", {"-x", ProxyUrl("socks4a", relay)}},
        {"socks4", {"-x", ProxyUrl("socks4", relay)}},
        {"http-connect", {"-p", "-x", ProxyUrl("http", relay)}},
        {"http-absolute", {"-x", ProxyUrl("http", relay)}},
    };
    for (const Mode& m : modes) {
        std::vector<std::string> argv = {Curl(), "-sS", "-m", "10"};
        argv.insert(argv.end(), m.args.begin(), m.args.end());
        argv.push_back(Url(origin.Port()));
        std::string out, err;
        EXPECT_EQ(RunCapture(argv, out, &err), 0) << m.name << ": " << err;
        EXPECT_EQ(out, "origin A") << m.name;
    }
}

// Absolute-URI requests on one keep-alive connection: a new host opens a new upstream tunnel, the
// same host reuses it; request bodies (length and chunked) arrive whole.
TEST_P(RelayTest, AbsoluteUriKeepAliveFollowsTheHost) {
    COrigin a("A"), b("B");
    CUpstream up(GetParam());
    int relay = up.engine.Relay(up.Port(), kUser, kPass);
    ASSERT_NE(relay, 0);

    std::string out, err;
    int rc = RunCapture({Curl(), "-sS", "-v", "-m", "10", "-x", ProxyUrl("http", relay), Url(a.Port()), Url(b.Port()),
                         Url(a.Port(), "/")},
                        out, &err);
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(out, "origin Aorigin Borigin A");
    // curl kept its one connection to the relay for all three requests.
    size_t reuses = 0;
    for (size_t p = 0; (p = err.find("Re-using existing connection", p)) != std::string::npos; ++p) ++reuses;
    EXPECT_EQ(reuses, 2u) << err;
    EXPECT_EQ(a.Connections(), 2);  // A, then B, then A again: a fresh tunnel each time the host changes
    EXPECT_EQ(b.Connections(), 1);

    CClient c(relay);
    ASSERT_TRUE(c.Connected());
    auto exchange = [&](const std::string& request) {
        std::string head, body;
        if (!c.Send(request) || !c.ReadHead(head)) return std::string("(no answer)");
        size_t len = std::stoul(head.substr(head.find("Content-Length: ") + 16));
        c.ReadExact(len, body);
        return body;
    };
    std::string host_a = "127.0.0.1:" + std::to_string(a.Port()), host_b = "127.0.0.1:" + std::to_string(b.Port());
    EXPECT_EQ(exchange("POST http://" + host_a + "/echo HTTP/1.1\r\nHost: " + host_a +
                       "\r\nProxy-Connection: keep-alive\r\nContent-Length: 5\r\n\r\nhello"),
              "A got 5 bytes: hello");
    EXPECT_EQ(exchange("POST http://" + host_b + "/echo HTTP/1.1\r\nHost: wrong\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "5\r\nworld\r\n3;x=y\r\n!!!\r\n0\r\n\r\n"),
              "B got 8 bytes: world!!!");
    EXPECT_EQ(exchange("GET http://" + host_b + "/ HTTP/1.1\r\n\r\n"), "origin B");
    EXPECT_EQ(exchange("GET http://" + host_a + "/ HTTP/1.1\r\n\r\n"), "origin A");
}

// The relay's upstream connection to an origin ends with the client's: a client that closes after
// its answer (HTTP/1.1 "Connection: close", HTTP/1.0 without keep-alive) has the origin hear
// "Connection: close" and end each connection once it has answered; a keep-alive client keeps one
// upstream connection for its requests. The origin writes head and body apart with Nagle on, as
// file servers do, so an upstream connection left open would hold each body back.
TEST(RelayAbsolute, ClientsCloseReachesTheOrigin) {
    COrigin origin("A", COrigin::Writes::Split);
    CMicrosocks socks(kUser, kPass);
    CEngineLib engine;
    const int relay = engine.Relay(socks.port, kUser, kPass);
    ASSERT_NE(relay, 0);
    using Seen = std::vector<COrigin::CSeenConnection>;
    // Waits until the origin has seen `connections` connections and the ones that should have
    // ended have; returns those from `first` on.
    auto seen_from = [&](size_t first, size_t connections, bool ended) {
        tarvel::testing::WaitUntil([&] {
            Seen all = origin.Seen();
            return all.size() >= connections &&
                   std::all_of(all.begin() + long(first), all.end(), [&](auto& c) { return c.ended || !ended; });
        }, std::chrono::seconds(10));
        Seen all = origin.Seen();
        return Seen(all.begin() + long(std::min(first, all.size())), all.end());
    };
    const std::string url = Url(origin.Port()), host = "127.0.0.1:" + std::to_string(origin.Port());
    std::string out, err;

    ASSERT_EQ(RunCapture({Curl(), "-sS", "-m", "10", "-H", "Connection: close", "-x", ProxyUrl("http", relay), url,
                          url, url},
                         out, &err),
              0)
        << err;
    EXPECT_EQ(out, "origin Aorigin Aorigin A");
    Seen seen = seen_from(0, 3, true);
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& c : seen) {
        EXPECT_EQ(c.connectionHeaders, std::vector<std::string>{"close"});
        EXPECT_TRUE(c.ended);
    }

    {  // HTTP/1.0 without keep-alive: the relay's connection to the client ends with the origin's.
        CClient c(relay);
        ASSERT_TRUE(c.Send("GET " + url + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n"));
        std::string answer;
        EXPECT_TRUE(c.ReadToEnd(answer));
        EXPECT_NE(answer.find("origin A"), std::string::npos) << answer;
        seen = seen_from(3, 4, true);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].connectionHeaders, std::vector<std::string>{"close"});
        EXPECT_TRUE(seen[0].ended);
    }
    {  // HTTP/1.0 with keep-alive: one upstream connection for both requests.
        CClient c(relay);
        std::string head, body;
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(c.Send("GET " + url + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
            ASSERT_TRUE(c.ReadHead(head));
            ASSERT_TRUE(c.ReadExact(8, body));
            EXPECT_EQ(body, "origin A");
        }
        seen = seen_from(4, 5, false);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].connectionHeaders, (std::vector<std::string>{"", ""}));
    }

    // Keep-alive: curl's three requests share one relay connection and one upstream connection.
    ASSERT_EQ(RunCapture({Curl(), "-sS", "-m", "10", "-x", ProxyUrl("http", relay), url, url, url}, out, &err), 0)
        << err;
    EXPECT_EQ(out, "origin Aorigin Aorigin A");
    seen = seen_from(5, 6, false);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].connectionHeaders, (std::vector<std::string>{"", "", ""}));
}

// What a relay socket's options say, for RelaySockets.
struct SocketFlags {
    int nodelay = 0;
    bool closeOnExec = false;
    bool operator==(const SocketFlags&) const = default;
};
std::ostream& operator<<(std::ostream& o, const SocketFlags& f) {
    return o << "{nodelay " << f.nodelay << ", close-on-exec " << f.closeOnExec << "}";
}

// The relay's sockets to its client and to the upstream send small writes at once (TCP_NODELAY),
// in a tunnel and on a keep-alive absolute-URI connection alike, and none of them survives an
// exec: a program the client starts must not hold a tunnel open. The engine runs in this process,
// so its sockets are found among this process's descriptors by their ports.
TEST(RelaySockets, EverySocketTheRelayWritesToSendsAtOnceAndIsClosedOnExec) {
    COrigin origin("A");
    CMicrosocks socks(kUser, kPass);
    CEngineLib engine;
    const int relay = engine.Relay(socks.port, kUser, kPass);
    ASSERT_NE(relay, 0);
    // Connected TCP sockets of this process whose local (or peer) port is `port`.
    auto sockets_of = [](bool local, int port) {
        std::vector<SocketFlags> found;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::atoi(entry.path().filename().c_str());
            sockaddr_in mine{}, peer{};
            socklen_t a = sizeof mine, b = sizeof peer;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 ||
                ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0 || mine.sin_family != AF_INET ||
                ntohs(local ? mine.sin_port : peer.sin_port) != port)
                continue;
            SocketFlags f;
            socklen_t len = sizeof f.nodelay;
            if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &f.nodelay, &len) != 0) continue;
            const int flags = ::fcntl(fd, F_GETFD);
            f.closeOnExec = flags != -1 && (flags & FD_CLOEXEC) != 0;
            found.push_back(f);
        }
        return found;
    };
    CClient tunnel(relay);
    ASSERT_EQ(Socks5Connect(tunnel, "127.0.0.1", origin.Port()), 0);
    EXPECT_EQ(HttpGet(tunnel, "/"), "origin A");
    CClient absolute(relay);
    EXPECT_EQ(HttpGet(absolute, Url(origin.Port())), "origin A");
    // Two accepted client sockets and two upstream sockets.
    const std::vector<SocketFlags> expected(2, SocketFlags{1, true});
    EXPECT_EQ(sockets_of(true, relay), expected);
    EXPECT_EQ(sockets_of(false, socks.port), expected);
}

// Wrong credentials, an upstream that is down and a target nobody listens on each give the client
// its protocol's own error, not a time-out (the engine's connect time-out is set far beyond curl's).
TEST_P(RelayTest, FailuresBecomeTheLocalProtocolsAnswer) {
    COrigin origin("A");
    CUpstream up(GetParam(), "connect_timeout_ms=60000\n");
    int wrong = up.engine.Relay(up.Port(), kUser, "not-the-password");
    int down = up.engine.Relay(FreePort(), kUser, kPass);
    int good = up.engine.Relay(up.Port(), kUser, kPass);
    ASSERT_TRUE(wrong && down && good);
    const int closed_target = FreePort();

    struct Case {
        const char* name;
        int relay;
        int target;
        int socks5_code;  // -1: any failure code
        const char* http_text;
    };
    const Case cases[] = {
        {"wrong credentials", wrong, origin.Port(), 2, "refused the credentials"},
        {"upstream down", down, origin.Port(), 1, "upstream proxy unreachable"},
        {"target closed", good, closed_target, GetParam() ? -1 : 5, nullptr},
    };
    for (const Case& k : cases) {
        {
            CClient c(k.relay, 10000);
            int code = Socks5Connect(c, "127.0.0.1", k.target);
            if (k.socks5_code >= 0) {
                EXPECT_EQ(code, k.socks5_code) << k.name;
            } else {
                EXPECT_GT(code, 0) << k.name;
            }
            std::string rest;
            EXPECT_TRUE(c.ReadToEnd(rest)) << k.name;  // and the connection is closed
        }
        {
            CClient c(k.relay, 10000);
            std::string reply;
            ASSERT_TRUE(c.Send(std::string("\x04\x01", 2) + char(k.target >> 8) + char(k.target & 0xff) +
                               std::string("\x7f\x00\x00\x01u\x00", 6)));
            ASSERT_TRUE(c.ReadExact(8, reply)) << k.name;
            EXPECT_EQ(uint8_t(reply[1]), 0x5B) << k.name;
        }
        for (bool absolute : {false, true}) {
            std::string out, err;
            std::vector<std::string> argv = {Curl(), "-s", "-m", "10", "-o", "-", "-w",
                                             absolute ? "\n%{http_code}" : "\n%{http_connect}",
                                             "-x", ProxyUrl("http", k.relay)};
            if (!absolute) argv.push_back("-p");
            argv.push_back(Url(k.target));
            RunCapture(argv, out, &err);
            const std::string code = out.substr(out.rfind('\n') + 1);
            // A refused CONNECT shows in curl's CONNECT status; an absolute-URI request shows the body too.
            EXPECT_EQ(code, "502") << k.name << (absolute ? " absolute" : " connect") << ": " << out;
            if (absolute && k.http_text) {
                EXPECT_NE(out.find(k.http_text), std::string::npos) << k.name << ": " << out;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Upstreams, RelayTest, ::testing::Values(false, true), UpstreamName);

// A 1 GiB download through SOCKS5 arrives byte for byte (through our own upstream: microsocks'
// 1 KiB copies would make this test slow without testing anything more of the engine).
TEST(RelayBulk, GibibyteArrivesIntact) {
    COrigin origin("A");
    CSocksUpstream socks(kUser, kPass);
    CEngineLib engine;
    int relay = engine.Relay(socks.Port(), kUser, kPass);
    ASSERT_NE(relay, 0);
    const uint64_t total = 1ull << 30;
    std::string cmd = Curl() + " -sS -m 300 --socks5-hostname 127.0.0.1:" + std::to_string(relay) + " '" +
                      Url(origin.Port(), "/bytes?n=" + std::to_string(total)) + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    CPattern pattern;
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    bool same = true;
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) {
        if (same && !pattern.Check(buf.data(), n)) same = false;
        got += n;
    }
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(got, total);
    EXPECT_TRUE(same) << "the stream differs from what the origin sent";
}

// Data keeps flowing the other way after one side ends its half.
TEST(RelayTunnel, HalfCloseReachesTheOtherSide) {
    COrigin origin("A");
    CSocksUpstream socks(kUser, kPass);
    CEngineLib engine;
    int relay = engine.Relay(socks.Port(), kUser, kPass);
    CClient c(relay);
    ASSERT_EQ(Socks5Connect(c, "127.0.0.1", origin.RawPort()), 0);
    ASSERT_TRUE(c.Send(std::string(100000, 'x')));
    c.ShutdownWrite();
    std::string answer;
    EXPECT_TRUE(c.ReadToEnd(answer));
    EXPECT_EQ(answer, "read 100000 bytes");
}

// StartIp's results, retargeting, and StopIp.
TEST(RelayControl, StartIpRejectsBadArgumentsAndBusyPorts) {
    CEngineLib engine;
    struct Case {
        const char* name;
        std::string ip, port, listen_addr, listen_port;
    };
    const std::string p = std::to_string(FreePort());
    const Case bad[] = {
        {"empty upstream", "", "1080", "127.0.0.1", p},   {"port zero", "127.0.0.1", "0", "127.0.0.1", p},
        {"port too big", "127.0.0.1", "70000", "127.0.0.1", p}, {"port text", "127.0.0.1", "socks", "127.0.0.1", p},
        {"listen not an address", "127.0.0.1", "1080", "here", p}, {"listen port empty", "127.0.0.1", "1080", "127.0.0.1", ""},
    };
    for (const Case& k : bad) {
        EXPECT_EQ(engine.StartIp("u", "p", k.ip, k.port, k.listen_addr, k.listen_port), 1) << k.name;
    }
    std::string long_user(256, 'u');
    EXPECT_EQ(engine.StartIp(long_user, "p", "127.0.0.1", "1080", "127.0.0.1", p), 1);
    EXPECT_EQ(engine.StopIp("127.0.0.1", p), 1);  // nothing listens there

    // A port someone else listens on.
    int busy_port = 0;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    busy_port = ntohs(a.sin_port);
    EXPECT_EQ(engine.StartIp("u", "p", "127.0.0.1", "1080", "127.0.0.1", std::to_string(busy_port)), 2);
    ::close(fd);
}

TEST(RelayControl, SecondStartRetargetsAndStopFreesThePort) {
    COrigin origin("A");
    auto first = std::make_unique<CMicrosocks>("first", "pw-one");
    CMicrosocks second("second", "pw-two");
    CEngineLib engine;
    int relay = engine.Relay(first->port, "first", "pw-one");
    ASSERT_NE(relay, 0);
    const std::string port = std::to_string(relay);

    CClient open_tunnel(relay);
    ASSERT_EQ(Socks5Connect(open_tunnel, "127.0.0.1", origin.Port()), 0);
    EXPECT_EQ(HttpGet(open_tunnel, "/"), "origin A");

    // Pointed at the second proxy with its own credentials: the open tunnel goes on.
    ASSERT_EQ(engine.StartIp("second", "pw-two", "127.0.0.1", std::to_string(second.port), "127.0.0.1", port), 0);
    EXPECT_EQ(HttpGet(open_tunnel, "/"), "origin A");
    first.reset();  // new connections can only work through the second proxy now
    std::string out;
    EXPECT_EQ(RunCapture({Curl(), "-sS", "-m", "10", "-x", ProxyUrl("socks5h", relay), Url(origin.Port())}, out), 0);
    EXPECT_EQ(out, "origin A");

    CClient tunnel(relay);
    ASSERT_EQ(Socks5Connect(tunnel, "127.0.0.1", origin.Port()), 0);
    EXPECT_EQ(engine.StopIp("127.0.0.1", port), 0);
    std::string rest;
    EXPECT_TRUE(tunnel.ReadToEnd(rest));  // its tunnels are closed
    CClient refused(relay);
    EXPECT_FALSE(refused.Connected());
    // The port is free again: the engine can listen there anew.
    EXPECT_EQ(engine.StartIp("second", "pw-two", "127.0.0.1", std::to_string(second.port), "127.0.0.1", port), 0);
    EXPECT_EQ(engine.StopIp("127.0.0.1", port), 0);
    EXPECT_EQ(engine.StopIp("127.0.0.1", port), 1);
}

// A program started while relays run (the client's restarted copy, a helper it runs) inherits
// neither the listener nor a tunnel: it holds no socket, and stopping the relay ends the tunnel
// while that program still lives.
TEST(RelayControl, AProgramStartedMeanwhileHoldsNeitherThePortNorATunnel) {
    COrigin origin("A");
    CMicrosocks socks(kUser, kPass);
    CEngineLib engine;
    const int relay = engine.Relay(socks.port, kUser, kPass);
    ASSERT_NE(relay, 0);
    CClient tunnel(relay);
    ASSERT_EQ(Socks5Connect(tunnel, "127.0.0.1", origin.Port()), 0);
    EXPECT_EQ(HttpGet(tunnel, "/"), "origin A");

    pid_t program = -1;
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleepPath, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&program, sleepPath, nullptr, nullptr, argv, environ), 0);
    std::unique_ptr<pid_t, void (*)(pid_t*)> ends(&program, [](pid_t* pid) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
    });
    std::vector<std::string> sockets;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(program) + "/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (target.rfind("socket:", 0) == 0) sockets.push_back(fd.path().filename().string() + " -> " + target);
    }
    EXPECT_TRUE(sockets.empty()) << "the started program holds " << sockets.size() << " sockets, the first "
                                 << sockets.front();

    EXPECT_EQ(engine.StopIp("127.0.0.1", std::to_string(relay)), 0);
    std::string rest;
    EXPECT_TRUE(tunnel.ReadToEnd(rest)) << "the tunnel stays open";
}

// Malformed and truncated handshakes are answered (where the protocol has an answer) and closed;
// the engine goes on serving everyone else, and clients that stall never hold others up.
TEST(RelayHandshake, MalformedAndTruncatedHandshakesAreClosed) {
    COrigin origin("A");
    CMicrosocks socks(kUser, kPass);
    CEngineLib engine("[Engine]\nhandshake_timeout_ms=400\n");
    int relay = engine.Relay(socks.port, kUser, kPass);
    ASSERT_NE(relay, 0);

    auto bytes = [](std::initializer_list<int> b) {
        std::string s;
        for (int c : b) s += char(c);
        return s;
    };
    struct Case {
        const char* name;
        std::string send;
        bool end_input;      // the client ends its side after sending (else it just stalls)
        std::string answer;  // what the relay says before closing ("" = nothing)
    };
    const Case cases[] = {
        {"socks5 no methods", bytes({5, 0}), false, ""},
        {"socks5 only user/password offered", bytes({5, 1, 2}), false, bytes({5, 0xFF})},
        {"socks5 request with wrong version", bytes({5, 1, 0, 4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), false, bytes({5, 0})},
        {"socks5 bind", bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), false, bytes({5, 0, 5, 7})},
        {"socks5 unknown address type", bytes({5, 1, 0, 5, 1, 0, 9, 1, 2, 3, 4, 0, 80}), false, bytes({5, 0, 5, 8})},
        {"socks5 empty domain", bytes({5, 1, 0, 5, 1, 0, 3, 0, 0, 80}), false, bytes({5, 0})},
        {"socks5 port zero", bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 0}), false, bytes({5, 0, 5, 1})},
        {"socks4 bind", bytes({4, 2, 0, 80, 127, 0, 0, 1, 0}), false, bytes({0, 0x5B})},
        {"socks4 user id never ends", bytes({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(300, 'u'), false, ""},
        {"http garbage line", "HELLO THERE\r\n\r\n", false, "HTTP/1.1 400"},
        {"tls hello to an http port", bytes({0x16, 3, 1, 0, 0x20, 1, 0, 0, 0x1c}), false, "HTTP/1.1 400"},
        {"http origin-form request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.1 400"},
        {"http other scheme", "GET ftp://x/ HTTP/1.1\r\n\r\n", false, "HTTP/1.1 501"},
        {"http connect bad port", "CONNECT 127.0.0.1:99999 HTTP/1.1\r\n\r\n", false, "HTTP/1.1 400"},
        {"http old version", "GET http://x/ HTTP/0.9\r\n\r\n", false, "HTTP/1.1 505"},
        {"http length and chunked", "POST http://x/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         false, "HTTP/1.1 400"},
        {"http bare LF hides a header", "POST http://x/ HTTP/1.1\r\nX: a\nContent-Length: 5\r\n\r\nhello", false,
         "HTTP/1.1 400"},
        {"http bare CR in a value", "GET http://x/ HTTP/1.1\r\nX: a\rb\r\n\r\n", false, "HTTP/1.1 400"},
        {"http NUL in a value", std::string("GET http://x/ HTTP/1.1\r\nX: a\0b\r\n\r\n", 34), false, "HTTP/1.1 400"},
        {"http head too large", "GET http://x/ HTTP/1.1\r\nX: " + std::string(20000, 'a'), false, "HTTP/1.1 431"},
        {"truncated socks5 greeting", bytes({5}), true, ""},
        {"truncated socks5 request", bytes({5, 1, 0, 5, 1, 0, 3, 16, 'a', 'b'}), true, bytes({5, 0})},
        {"truncated socks4", bytes({4, 1, 0}), true, ""},
        {"truncated http head", "CONNECT 127.0.0.1:80 HTTP/1.1\r\n", true, ""},
        {"stalled socks5 greeting", bytes({5, 2, 0}), false, ""},
        {"stalled http head", "GET http://127.0.0.1/ HTTP/1.1\r\nHost", false, ""},
        {"silent client", "", false, ""},
    };
    for (const Case& k : cases) {
        CClient c(relay);
        ASSERT_TRUE(c.Connected()) << k.name;
        if (!k.send.empty()) {
            ASSERT_TRUE(c.Send(k.send)) << k.name;
        }
        if (k.end_input) c.ShutdownWrite();
        std::string got;
        EXPECT_TRUE(c.ReadToEnd(got)) << k.name << ": not closed";
        EXPECT_EQ(got.substr(0, k.answer.size()), k.answer) << k.name;
    }
    std::string out;
    EXPECT_EQ(RunCapture({Curl(), "-sS", "-m", "10", "-x", ProxyUrl("socks5h", relay), Url(origin.Port())}, out), 0);
    EXPECT_EQ(out, "origin A");
}

TEST(RelayHandshake, StuckClientsDoNotHoldOthersUp) {
    COrigin origin("A");
    CMicrosocks socks(kUser, kPass);
    CEngineLib engine;  // default handshake time-out: the stalled clients stay for the whole test
    int relay = engine.Relay(socks.port, kUser, kPass);
    ASSERT_NE(relay, 0);
    std::vector<std::unique_ptr<CClient>> stalled;
    for (int i = 0; i < 30; ++i) {
        stalled.push_back(std::make_unique<CClient>(relay));
        stalled.back()->Send(i % 2 ? std::string("\x05\x01", 2) : std::string("CONNECT 127.0.0.1:1"));
    }
    // A tunnel whose client reads nothing while the origin pushes 64 MiB at it.
    CClient hog(relay);
    ASSERT_EQ(Socks5Connect(hog, "127.0.0.1", origin.Port()), 0);
    ASSERT_TRUE(hog.Send("GET /bytes?n=67108864 HTTP/1.1\r\nHost: x\r\n\r\n"));

    for (const char* scheme : {"socks5h", "socks4a", "http"}) {
        std::string out, err;
        EXPECT_EQ(RunCapture({Curl(), "-sS", "-m", "10", "-x", ProxyUrl(scheme, relay), Url(origin.Port())}, out, &err), 0)
            << scheme << ": " << err;
        EXPECT_EQ(out, "origin A") << scheme;
    }
}

// With the file table full the listener waits instead of failing for good, and serves again once
// descriptors are free.
TEST(RelayLimits, RecoversWhenFileDescriptorsRunOut) {
    COrigin origin("A");
    CMicrosocks socks(kUser, kPass);
    CEngineLib engine;
    int relay = engine.Relay(socks.port, kUser, kPass);
    ASSERT_NE(relay, 0);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(highest + 40);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<std::unique_ptr<CClient>> clients;
    for (int i = 0; i < 60; ++i) {
        auto c = std::make_unique<CClient>(relay, 2000);
        if (!c->Connected()) break;
        c->Send(std::string("\x05\x01", 2));
        clients.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the engine meets EMFILE meanwhile
    clients.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    std::string out, err;
    EXPECT_EQ(RunCapture({Curl(), "-sS", "-m", "10", "-x", ProxyUrl("socks5h", relay), Url(origin.Port())}, out, &err), 0)
        << err;
    EXPECT_EQ(out, "origin A");
}

}  // namespace
}  // namespace tarvel::enginetest
